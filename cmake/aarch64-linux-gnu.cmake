# Cross-compiling for arm64 with Debian's g++-aarch64-linux-gnu; libraries and
# headers of the target come from Debian's arm64 packages (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Programs built here run under qemu-user with the loader and libraries of
# Debian's arm64 packages (libstdc++6:arm64 and what it pulls in), as on an
# arm64 host. Not with -L /usr/aarch64-linux-gnu: the cross toolchain's loader
# there finds the multiarch libc of another version once that is installed,
# and the mix hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
