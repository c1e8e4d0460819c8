# The glibc twin of an Android ABI's build, for running its tests: the same
# clang --target, lld, libc++ with libc++abi and LLVM's libunwind linked
# statically, sections collected per function and LOAD segments aligned to
# 16 KiB as the shipped library (cmake/toolchains/android.cmake), but
# against glibc of a private sysroot (Debian's packages of that
# architecture, unpacked by scripts/test-android), so that the programs run
# here, under qemu-user. What it builds is never shipped: it needs glibc
# (and armeabi-v7a's is Debian's hard-float armhf).
#
#   -DZENTRIK_ABI=arm64-v8a|armeabi-v7a|x86_64|x86
#   -DZENTRIK_ABI_SYSROOT=<folder>
set(CMAKE_SYSTEM_NAME Linux)

if(NOT ZENTRIK_ABI AND DEFINED ENV{ZENTRIK_ABI})
  set(ZENTRIK_ABI "$ENV{ZENTRIK_ABI}")
endif()
if(NOT ZENTRIK_ABI_SYSROOT AND DEFINED ENV{ZENTRIK_ABI_SYSROOT})
  set(ZENTRIK_ABI_SYSROOT "$ENV{ZENTRIK_ABI_SYSROOT}")
endif()
# try_compile projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRIK_ABI ZENTRIK_ABI_SYSROOT)
set(ENV{ZENTRIK_ABI} "${ZENTRIK_ABI}")
set(ENV{ZENTRIK_ABI_SYSROOT} "${ZENTRIK_ABI_SYSROOT}")

# The shipped build's instruction sets: 32-bit ARM is ARMv7-A with NEON and
# Thumb-2, 32-bit x86 assumes SSSE3.
if(ZENTRIK_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(zentrik_triple aarch64-linux-gnu)
  set(zentrik_abi_flags "")
  set(zentrik_qemu qemu-aarch64-static)
elseif(ZENTRIK_ABI STREQUAL "armeabi-v7a")
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(zentrik_triple arm-linux-gnueabihf)
  set(zentrik_abi_flags "-march=armv7-a -mfpu=neon -mfloat-abi=hard -mthumb")
  set(zentrik_qemu qemu-arm-static)
elseif(ZENTRIK_ABI STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(zentrik_triple x86_64-linux-gnu)
  set(zentrik_abi_flags "")
elseif(ZENTRIK_ABI STREQUAL "x86")
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(zentrik_triple i686-linux-gnu)
  set(zentrik_abi_flags "-march=i686 -mssse3 -mfpmath=sse")
  set(zentrik_qemu qemu-i386-static)
else()
  message(FATAL_ERROR "ZENTRIK_ABI must be arm64-v8a, armeabi-v7a, x86_64 or x86")
endif()
if(NOT ZENTRIK_ABI_SYSROOT OR NOT EXISTS "${ZENTRIK_ABI_SYSROOT}/usr/lib/llvm-14/lib/libc++.a")
  message(FATAL_ERROR "ZENTRIK_ABI_SYSROOT must name the ABI's sysroot folder "
                      "(scripts/test-android makes one in build-android/glibc/<abi>/sysroot)")
endif()

set(CMAKE_SYSROOT "${ZENTRIK_ABI_SYSROOT}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_COMPILER_TARGET ${zentrik_triple})
endforeach()

set(zentrik_common_flags "${zentrik_abi_flags} -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${zentrik_common_flags}")
set(CMAKE_ASM_FLAGS_INIT "${zentrik_abi_flags}")
# The sysroot's libc++ headers (the same version as its libc++.a), not the
# host's.
set(CMAKE_CXX_FLAGS_INIT
    "${zentrik_common_flags} -nostdinc++ -isystem ${ZENTRIK_ABI_SYSROOT}/usr/lib/llvm-14/include/c++/v1")

# libc++, libc++abi and libunwind from the sysroot's static archives at the
# end of every link; libgcc's builtins statically, never libgcc_s.
set(zentrik_link_flags
    "-fuse-ld=lld -nostdlib++ -static-libgcc -Wl,-z,max-page-size=16384 -Wl,--gc-sections -Wl,-z,relro -Wl,-z,now -Wl,--build-id=sha1")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(zentrik_runtime_dir "${ZENTRIK_ABI_SYSROOT}/usr/lib/llvm-14/lib")
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-Wl,--as-needed ${zentrik_runtime_dir}/libc++.a ${zentrik_runtime_dir}/libc++abi.a ${zentrik_runtime_dir}/libunwind.a -lm -ldl")

# Test programs run under qemu-user with the sysroot as their root (x86-64
# ones directly: the sysroot's glibc is the host's own release).
if(zentrik_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${zentrik_qemu};-L;${ZENTRIK_ABI_SYSROOT})
endif()

# Libraries and headers from the sysroot first; the JDK's jni.h from the
# host (scripts/test-android checks that nothing else was found there);
# programs (protoc) from the host.
set(CMAKE_FIND_ROOT_PATH "${ZENTRIK_ABI_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "${ZENTRIK_ABI_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZENTRIK_ABI_SYSROOT}")
