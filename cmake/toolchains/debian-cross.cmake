# Shared part of the cross toolchain files: Debian's cross compiler
# for a triple (its own C library under /usr/<triple>) and the libraries of a
# sysroot folder that scripts/test-arm64, test-armv7 or test-x86 made (Debian's
# packages of that architecture unpacked there, the host's own packages
# untouched). The including file sets:
#
#   zentrik_cross_triple      the compiler's prefix (arm-linux-gnueabihf)
#   zentrik_cross_multiarch   Debian's library folder name (arm-linux-gnueabihf, i386-linux-gnu)
#   zentrik_cross_loader      the dynamic loader's path inside the sysroot
#   zentrik_cross_flags       code generation flags of the ABI
#   zentrik_cross_emulator    qemu-user program, or empty to run programs directly
#
# and the sysroot is given with -DZENTRIK_CROSS_SYSROOT=<folder> (or the
# environment variable of that name).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${zentrik_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${zentrik_cross_triple}-g++)
set(CMAKE_C_FLAGS_INIT "${zentrik_cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zentrik_cross_flags}")

if(NOT ZENTRIK_CROSS_SYSROOT AND DEFINED ENV{ZENTRIK_CROSS_SYSROOT})
  set(ZENTRIK_CROSS_SYSROOT "$ENV{ZENTRIK_CROSS_SYSROOT}")
endif()
if(NOT ZENTRIK_CROSS_SYSROOT OR NOT EXISTS "${ZENTRIK_CROSS_SYSROOT}${zentrik_cross_loader}")
  message(FATAL_ERROR "ZENTRIK_CROSS_SYSROOT must name the ${zentrik_cross_multiarch} sysroot "
                      "folder (scripts/test-arm64, test-armv7 and test-x86 make one)")
endif()
# try_compile projects read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENTRIK_CROSS_SYSROOT)
set(ENV{ZENTRIK_CROSS_SYSROOT} "${ZENTRIK_CROSS_SYSROOT}")

# Libraries and headers come from the sysroot first, then from the cross
# compiler's folder; programs (protoc above all) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${zentrik_cross_multiarch})
set(CMAKE_FIND_ROOT_PATH "${ZENTRIK_CROSS_SYSROOT}" /usr/${zentrik_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The libraries' own dependencies (zlib under lib/, the rest under usr/lib/)
# are found there at link time.
set(zentrik_cross_lib_dirs
    "${ZENTRIK_CROSS_SYSROOT}/lib/${zentrik_cross_multiarch}:${ZENTRIK_CROSS_SYSROOT}/usr/lib/${zentrik_cross_multiarch}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${zentrik_cross_lib_dirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${zentrik_cross_lib_dirs}")
if(zentrik_cross_emulator)
  # qemu-user maps / onto the sysroot at run time.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${zentrik_cross_emulator};-L;${ZENTRIK_CROSS_SYSROOT})
else()
  # The host runs the programs itself: each names the sysroot's loader and
  # (as an RPATH, which also serves the libraries' own dependencies) the
  # sysroot's library folders, so a program started by another, as the
  # server's tests do, loads nothing of the host's.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
         " -Wl,--dynamic-linker=${ZENTRIK_CROSS_SYSROOT}${zentrik_cross_loader}"
         " -Wl,--disable-new-dtags -Wl,-rpath,${zentrik_cross_lib_dirs}")
endif()

# Any pkg-config look-up reads the sysroot's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZENTRIK_CROSS_SYSROOT}/usr/lib/${zentrik_cross_multiarch}/pkgconfig:${ZENTRIK_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZENTRIK_CROSS_SYSROOT}")
