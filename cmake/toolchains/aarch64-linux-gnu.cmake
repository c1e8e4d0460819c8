# Cross-build for 64-bit ARM Linux with Debian's cross compiler and the arm64
# libraries of a sysroot folder made by scripts/test-arm64; tests run under
# qemu-user with that folder as their root (see debian-cross.cmake).
#
#   -DZENTRIK_CROSS_SYSROOT=<folder>   (or the environment variable of that name)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(zentrik_cross_triple aarch64-linux-gnu)
set(zentrik_cross_multiarch aarch64-linux-gnu)
set(zentrik_cross_loader /lib/ld-linux-aarch64.so.1)
set(zentrik_cross_flags "")
set(zentrik_cross_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
