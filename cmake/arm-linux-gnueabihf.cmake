# Cross-compiling for armhf (32-bit ARM, as on a Raspberry Pi's usual system)
# with Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SITE_CROSS_TRIPLET arm-linux-gnueabihf)
set(SITE_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
