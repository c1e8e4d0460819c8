# Cross-build for 32-bit ARM Linux (armeabi-v7a's instruction set: ARMv7-A
# with NEON, Thumb-2 code; Debian's armhf hard-float calling convention) with
# Debian's cross compiler. Tests run under qemu-user with the sysroot as their
# root. See debian-cross.cmake.
#
#   -DZENTRIK_CROSS_SYSROOT=<folder>   (scripts/test-armv7 makes build-armv7/sysroot)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(zentrik_cross_triple arm-linux-gnueabihf)
set(zentrik_cross_multiarch arm-linux-gnueabihf)
set(zentrik_cross_loader /lib/ld-linux-armhf.so.3)
# -Wno-psabi: GCC notes at every std::vector<int64_t> iterator passed by
# value that the rule for passing it changed in GCC 7.1; that matters only
# when code compiled by an older GCC is linked in, and here every object and
# library comes from GCC 12.
set(zentrik_cross_flags "-march=armv7-a -mfpu=neon -mfloat-abi=hard -mthumb -Wno-psabi")
set(zentrik_cross_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
