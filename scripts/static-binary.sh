#!/usr/bin/env bash
# Builds a fully static, stripped server binary for the container image and the
# npm package: build/static-ARCH/site-server, ARCH being amd64 (the default) or
# arm64 (cross-built with Debian's g++-aarch64-linux-gnu). Prints its path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-amd64}
dir="$top/build/static-$arch"
case $arch in
amd64)
  "$top/scripts/install-deps.sh" g++ cmake ninja-build binutils >&2
  cross=() strip=strip ;;
arm64)
  "$top/scripts/install-deps.sh" g++-aarch64-linux-gnu cmake ninja-build binutils-aarch64-linux-gnu >&2
  cross=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake") strip=aarch64-linux-gnu-strip ;;
*) echo "static-binary.sh: no such architecture: $arch (amd64 or arm64)" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >&2
# The stripped binary replaces the linked one, so ninja would never link
# again, not even against a newer static libc of an upgraded Debian: always
# link afresh (the objects stay up to date as usual).
rm -f "$dir/site-server"
ninja -C "$dir" site-server >&2
"$strip" --strip-all -o "$dir/site-server.stripped" "$dir/site-server"
mv "$dir/site-server.stripped" "$dir/site-server"
echo "$dir/site-server"
