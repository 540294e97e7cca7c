# What the cross toolchain files share (aarch64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake): Debian's cross compiler for SITE_CROSS_TRIPLET;
# libraries and headers of the target from Debian's packages of that
# architecture (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SITE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SITE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SITE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${SITE_CROSS_TRIPLET} /usr/lib/${SITE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Programs built here run under qemu-user (SITE_CROSS_EMULATOR) with the
# loader and libraries of Debian's packages of the target (libstdc++6:ARCH and
# what it pulls in), as on such a host. Not with -L /usr/TRIPLET: the cross
# toolchain's loader there finds the multiarch libc of another version once
# that is installed, and the mix hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SITE_CROSS_EMULATOR})
