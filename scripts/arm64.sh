#!/usr/bin/env bash
# The server on arm64, from this amd64 machine: cross-builds the server and
# the tests with Debian's g++-aarch64-linux-gnu and arm64 libraries (multiarch)
# into build/arm64, runs the tests under qemu-user-static, starts the arm64
# server under qemu and fetches a file from it, and builds and checks the arm64
# Debian package beside the amd64 one (scripts/package.sh arm64, which runs
# the packaged binary under qemu for the unit's system call check). Prints
# what the tests skipped, and why, and the time of each step.
#
#   scripts/arm64.sh [armhf]   armhf: the same for 32-bit ARM (scripts/armhf.sh),
#                              with its package (scripts/package.sh armhf).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-arm64}
case $arch in
arm64) triplet=aarch64-linux-gnu emulator=(qemu-aarch64-static) ;;
armhf) triplet=arm-linux-gnueabihf emulator=(qemu-arm-static) ;;
*) echo "no cross build for $arch" >&2; exit 1 ;;
esac
build="$top/build/$arch"

step_prefix=$arch
source "$top/scripts/timing.sh"

install() {
  "$top/scripts/install-deps.sh" "g++-$triplet" "binutils-$triplet" qemu-user-static \
    "libgtest-dev:$arch" "libgmock-dev:$arch" "libstdc++6:$arch" cmake ninja-build curl file iproute2 util-linux procps tzdata
}

cross_build() {
  nice cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=ON -DSITE_BUILD_BENCH=OFF >/dev/null
  nice ninja -C "$build"
  file -b "$build/site-server"
}

# Under the toolchain's emulator, as CMake's cross-compiling emulator; a
# skipped test is run once more on its own to show the reason it gave.
run_tests() {
  local status=0
  (cd "$build" && nice ctest --output-on-failure -j "$(nproc)") | tee "$build/ctest.log" || status=$?
  [ "$status" -eq 0 ] || return "$status"
  local skipped name reason
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest.log")
  [ -n "$skipped" ] || { echo "$arch: no test skipped under qemu"; return 0; }
  while read -r name; do
    reason=$(cd "$build" && ctest -R "^${name//./\\.}\$" -V | sed -n '/: Skipped$/{n;s/^[0-9]*: //p}')
    echo "$arch: skipped under qemu: $name: ${reason:-no reason given}"
  done <<<"$skipped"
}

# Starts BINARY under qemu in a private network namespace, in a scratch
# folder with a dist, fetches a file from 127.0.0.1:3000, compares it byte for
# byte and stops the server by its PID.
serves_a_file() {
  if [ "$(id -u)" -ne 0 ]; then
    # Under CI=true a check that cannot run fails; elsewhere it is skipped.
    (source "$top/scripts/cannot-run.sh"; cannot_run "$arch: serving $1" "a private network namespace needs root")
    return
  fi
  local work status=0
  work=$(mktemp -d)
  mkdir -p "$work/dist/assets"
  head -c 200000 /dev/urandom > "$work/dist/assets/app.bin"
  unshare --net bash -c '
    set -euo pipefail
    work=$1
    shift
    ip link set lo up
    cd "$work"
    "$@" 2> "$work/stderr" &
    server=$!
    trap "kill $server 2>/dev/null || true; wait $server 2>/dev/null || true" EXIT
    for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.1; done
    curl -sf -o "$work/fetched" http://127.0.0.1:3000/assets/app.bin
    cmp "$work/dist/assets/app.bin" "$work/fetched"
    [ ! -s "$work/stderr" ] || { cat "$work/stderr" >&2; exit 1; }
  ' serve "$work" "${emulator[@]}" "$1" || status=$?
  rm -rf "$work"
  [ "$status" -eq 0 ] || { echo "$arch: $1 under qemu did not serve the file" >&2; return 1; }
  echo "$arch: $1 under qemu served a file of 200000 bytes, the same bytes"
}

package() {
  bash "$top/scripts/package.sh" "$arch"
}

started=$EPOCHREALTIME
step "install the cross toolchain, qemu and $arch libraries" install
step "cross-build server and tests" cross_build
step "tests under qemu" run_tests
step "server under qemu serves a file" serves_a_file "$build/site-server"
step "$arch Debian package" package
echo "$arch: all: $(since "$started")"
