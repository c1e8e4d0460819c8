# Builds for one Android ABI as the NDK builds it: clang 14 and lld,
# --target=<triple><API level> against a Bionic sysroot, libc++ with
# libc++abi, LLVM's libunwind and compiler-rt's builtins linked statically
# from that sysroot (the NDK's c++_static), emulated thread-local storage,
# 16 KiB pages. Nothing of the host's C or C++ libraries is looked at.
#
#   -DZENTRIK_ABI=arm64-v8a|armeabi-v7a|x86_64|x86
#   the sysroot: -DZENTRIK_ANDROID_SYSROOT=<folder> (or the environment
#   variable of that name), else the NDK's,
#   $ANDROID_NDK_HOME/toolchains/llvm/prebuilt/linux-x86_64/sysroot
#
# The C++ and compiler runtimes are found where the NDK keeps them: libc++
# and libc++abi in <sysroot>/usr/lib/<triple>/, the builtins and libunwind in
# the clang resource folder's lib/linux/ (the NDK's
# toolchains/llvm/prebuilt/linux-x86_64/lib64/clang/<version>/, a kit's
# <sysroot>/clang-runtime/). The API level is cmake/android/api-level.
#
# Paths of the build machine stay out of the output: the repository, the
# sysroot and the build folder are mapped to fixed names
# (-ffile-prefix-map), so the same sources give the same bytes wherever they
# are built.
set(CMAKE_SYSTEM_NAME Android)
# As the NDK's own toolchain file does: CMake's built-in NDK support stays
# out of the way.
set(CMAKE_SYSTEM_VERSION 1)

get_filename_component(zentrik_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
file(STRINGS "${zentrik_root}/cmake/android/api-level" zentrik_api REGEX "^[0-9]+$" LIMIT_COUNT 1)

if(NOT ZENTRIK_ABI AND DEFINED ENV{ZENTRIK_ABI})
  set(ZENTRIK_ABI "$ENV{ZENTRIK_ABI}")
endif()
if(NOT ZENTRIK_ANDROID_SYSROOT)
  if(DEFINED ENV{ZENTRIK_ANDROID_SYSROOT} AND NOT "$ENV{ZENTRIK_ANDROID_SYSROOT}" STREQUAL "")
    set(ZENTRIK_ANDROID_SYSROOT "$ENV{ZENTRIK_ANDROID_SYSROOT}")
  elseif(DEFINED ENV{ANDROID_NDK_HOME} AND NOT "$ENV{ANDROID_NDK_HOME}" STREQUAL "")
    set(ZENTRIK_ANDROID_SYSROOT "$ENV{ANDROID_NDK_HOME}/toolchains/llvm/prebuilt/linux-x86_64/sysroot")
  endif()
endif()
# try_compile projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRIK_ABI ZENTRIK_ANDROID_SYSROOT)
set(ENV{ZENTRIK_ABI} "${ZENTRIK_ABI}")
set(ENV{ZENTRIK_ANDROID_SYSROOT} "${ZENTRIK_ANDROID_SYSROOT}")

# <ABI>: the NDK's names (processor, triple, clang target, the runtimes'
# architecture names) and its code generation flags: armeabi-v7a is ARMv7-A
# with NEON, softfp, Thumb-2 (clang's defaults for armv7a-linux-androideabi);
# x86 is i686 with SSSE3 and x86_64 has SSE4.2 and POPCNT (clang's defaults
# for those Android targets).
if(ZENTRIK_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(zentrik_triple aarch64-linux-android)
  set(zentrik_target aarch64-linux-android)
  set(zentrik_builtins_arch aarch64)
  set(zentrik_unwind_arch aarch64)
  set(zentrik_abi_flags "")
elseif(ZENTRIK_ABI STREQUAL "armeabi-v7a")
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(zentrik_triple arm-linux-androideabi)
  set(zentrik_target armv7a-linux-androideabi)
  set(zentrik_builtins_arch arm)
  set(zentrik_unwind_arch arm)
  set(zentrik_abi_flags "-mthumb")
elseif(ZENTRIK_ABI STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(zentrik_triple x86_64-linux-android)
  set(zentrik_target x86_64-linux-android)
  set(zentrik_builtins_arch x86_64)
  set(zentrik_unwind_arch x86_64)
  set(zentrik_abi_flags "")
elseif(ZENTRIK_ABI STREQUAL "x86")
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(zentrik_triple i686-linux-android)
  set(zentrik_target i686-linux-android)
  set(zentrik_builtins_arch i686)
  set(zentrik_unwind_arch i386)
  set(zentrik_abi_flags "")
else()
  message(FATAL_ERROR "ZENTRIK_ABI must be arm64-v8a, armeabi-v7a, x86_64 or x86")
endif()
set(ANDROID_ABI ${ZENTRIK_ABI})
set(CMAKE_ANDROID_ARCH_ABI ${ZENTRIK_ABI})
set(ANDROID_PLATFORM_LEVEL ${zentrik_api})
set(ANDROID_PLATFORM android-${zentrik_api})

if(NOT ZENTRIK_ANDROID_SYSROOT)
  message(FATAL_ERROR "no Android sysroot: set ZENTRIK_ANDROID_SYSROOT to a Bionic sysroot "
                      "or ANDROID_NDK_HOME to an NDK")
endif()
get_filename_component(zentrik_sysroot "${ZENTRIK_ANDROID_SYSROOT}" ABSOLUTE)
set(zentrik_stub_dir "${zentrik_sysroot}/usr/lib/${zentrik_triple}/${zentrik_api}")
set(zentrik_lib_dir "${zentrik_sysroot}/usr/lib/${zentrik_triple}")
# The clang resource folder's lib/linux: a kit's, else the NDK's (the one
# clang version it has).
set(zentrik_runtime_dir "${zentrik_sysroot}/clang-runtime/lib/linux")
if(NOT IS_DIRECTORY "${zentrik_runtime_dir}")
  file(GLOB zentrik_runtime_dir LIST_DIRECTORIES true "${zentrik_sysroot}/../lib64/clang/*/lib/linux")
  list(SORT zentrik_runtime_dir)
  list(POP_BACK zentrik_runtime_dir zentrik_runtime_dir)
endif()
set(zentrik_builtins "${zentrik_runtime_dir}/libclang_rt.builtins-${zentrik_builtins_arch}-android.a")
set(zentrik_libunwind "${zentrik_runtime_dir}/${zentrik_unwind_arch}/libunwind.a")
if(NOT EXISTS "${zentrik_libunwind}")
  set(zentrik_libunwind "${zentrik_lib_dir}/libunwind.a")
endif()
set(zentrik_missing)
foreach(file "${zentrik_stub_dir}/libc.so" "${zentrik_stub_dir}/liblog.so"
             "${zentrik_stub_dir}/crtbegin_so.o" "${zentrik_sysroot}/usr/include/jni.h"
             "${zentrik_lib_dir}/libc++_static.a" "${zentrik_lib_dir}/libc++abi.a")
  if(NOT EXISTS "${file}")
    string(REPLACE "${zentrik_sysroot}/" "" file "${file}")
    list(APPEND zentrik_missing "${file}")
  endif()
endforeach()
foreach(file "${zentrik_builtins}" "${zentrik_libunwind}")
  if(NOT EXISTS "${file}")
    get_filename_component(name "${file}" NAME)
    list(APPEND zentrik_missing "${name} (in clang-runtime/lib/linux/ or, beside an NDK's sysroot, ../lib64/clang/<version>/lib/linux/)")
  endif()
endforeach()
if(zentrik_missing)
  list(JOIN zentrik_missing ", " zentrik_missing)
  message(FATAL_ERROR "the Android sysroot ${zentrik_sysroot} lacks ${zentrik_missing}")
endif()

set(CMAKE_SYSROOT "${zentrik_sysroot}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_COMPILER_TARGET ${zentrik_target}${zentrik_api})
endforeach()
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")

# The NDK's flags for every ABI, and emulated TLS, as the NDK has below API
# level 29 (clang's default for Android, spelled out). The folders that hold
# sources or generated files get fixed names.
set(zentrik_prefix_maps "-ffile-prefix-map=${zentrik_root}/= -ffile-prefix-map=${zentrik_sysroot}/=sysroot/")
string(FIND "${CMAKE_BINARY_DIR}/" "${zentrik_root}/" zentrik_inside)
if(CMAKE_BINARY_DIR AND NOT zentrik_inside EQUAL 0)
  string(APPEND zentrik_prefix_maps " -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/")
endif()
set(zentrik_compile_flags
    "${zentrik_abi_flags} -DANDROID -fdata-sections -ffunction-sections -funwind-tables -fstack-protector-strong -no-canonical-prefixes -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security -femulated-tls ${zentrik_prefix_maps}")
set(CMAKE_C_FLAGS_INIT "${zentrik_compile_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zentrik_compile_flags} -stdlib=libc++")
set(CMAKE_ASM_FLAGS_INIT "${zentrik_abi_flags} ${zentrik_prefix_maps}")

# Every link names its runtimes itself (-nodefaultlibs): Debian's clang
# would add -lgcc, which no Bionic sysroot has. Undefined symbols fail the
# link; the stubs of the API level are all it may bind to.
set(zentrik_link_flags
    "-fuse-ld=lld -nodefaultlibs -Wl,--build-id=sha1 -Wl,--no-undefined -Wl,--fatal-warnings -Wl,--gc-sections -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now -Wl,-z,max-page-size=16384")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zentrik_link_flags}")
set(zentrik_c_runtime "${zentrik_builtins} ${zentrik_libunwind} -lm -ldl -lc")
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,--as-needed ${zentrik_c_runtime}")
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-Wl,--as-needed ${zentrik_lib_dir}/libc++_static.a ${zentrik_lib_dir}/libc++abi.a ${zentrik_c_runtime}")

# Bionic has its threads in libc; CMake's test of that also wants
# pthread_cancel, which Bionic lacks, and would fall back to -pthread.
set(CMAKE_HAVE_LIBC_PTHREAD 1 CACHE INTERNAL "Bionic's libc has the threads")

# Libraries and headers from the sysroot only (liblog from the API level's
# stubs); programs (protoc) from the host.
set(CMAKE_FIND_ROOT_PATH "${zentrik_sysroot}")
set(CMAKE_LIBRARY_ARCHITECTURE ${zentrik_triple})
list(PREPEND CMAKE_SYSTEM_LIBRARY_PATH "/usr/lib/${zentrik_triple}/${zentrik_api}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${zentrik_sysroot}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${zentrik_sysroot}")
