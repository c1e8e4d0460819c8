# Cross-build for 32-bit x86 Linux with Debian's i686 cross compiler, for the
# instruction set Android's x86 ABI guarantees (i686 with SSSE3, SSE
# arithmetic in place of the x87 unit's). The programs run directly on an
# x86-64 host, loading only the sysroot's libraries. See debian-cross.cmake.
#
#   -DZENTRIK_CROSS_SYSROOT=<folder>   (scripts/test-x86 makes build-x86/sysroot)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(zentrik_cross_triple i686-linux-gnu)
set(zentrik_cross_multiarch i386-linux-gnu)
set(zentrik_cross_loader /lib/ld-linux.so.2)
set(zentrik_cross_flags "-march=i686 -mssse3 -mfpmath=sse")
set(zentrik_cross_emulator "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
