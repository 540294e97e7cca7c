# Cross-compiling for armhf (32-bit ARM, as on a Raspberry Pi's usual system)
# with Debian's g++-arm-linux-gnueabihf; libraries and headers of the target
# come from Debian's armhf packages (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# As for arm64 (aarch64-linux-gnu.cmake): programs run under qemu-user with
# the loader and libraries of Debian's armhf packages.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
