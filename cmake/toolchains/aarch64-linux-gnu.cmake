# Cross-build for 64-bit ARM Linux with Debian's cross compiler (its own C
# library under /usr/aarch64-linux-gnu) and the arm64 libraries of a sysroot
# folder made by scripts/test-arm64 (Debian's arm64 packages unpacked there,
# the host's own packages untouched). Tests run under qemu-user with that
# folder as their root.
#
#   -DZENTRIK_ARM64_SYSROOT=<folder>   (or the environment variable of that name)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ZENTRIK_ARM64_SYSROOT AND DEFINED ENV{ZENTRIK_ARM64_SYSROOT})
  set(ZENTRIK_ARM64_SYSROOT "$ENV{ZENTRIK_ARM64_SYSROOT}")
endif()
if(NOT ZENTRIK_ARM64_SYSROOT OR NOT EXISTS "${ZENTRIK_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "ZENTRIK_ARM64_SYSROOT must name the arm64 sysroot folder "
                      "(scripts/test-arm64 makes one in build-arm64/sysroot)")
endif()
# try_compile projects read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRIK_ARM64_SYSROOT)
set(ENV{ZENTRIK_ARM64_SYSROOT} "${ZENTRIK_ARM64_SYSROOT}")

# Libraries and headers come from the sysroot first, then from the cross
# compiler's folder; programs (protoc above all) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${ZENTRIK_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The libraries' own dependencies (zlib under lib/, the rest under usr/lib/)
# are found there at link time; at run time qemu-user maps / onto the sysroot.
set(zentrik_arm64_lib_dirs
    "${ZENTRIK_ARM64_SYSROOT}/lib/aarch64-linux-gnu:${ZENTRIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${zentrik_arm64_lib_dirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${zentrik_arm64_lib_dirs}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;${ZENTRIK_ARM64_SYSROOT})

# Any pkg-config look-up reads the sysroot's arm64 .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZENTRIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZENTRIK_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZENTRIK_ARM64_SYSROOT}")
