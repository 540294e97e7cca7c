#!/usr/bin/env bash
# Builds everything and runs every test. SITE_SANITIZE=1 builds with
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build-essential g++ cmake ninja-build libasio-dev libgtest-dev libgmock-dev \
  libbenchmark-dev iproute2 util-linux procps tzdata media-types
if [ "${SITE_SANITIZE:-0}" = 1 ]; then
  dir="$top/build/sanitize"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSITE_SANITIZE=ON -DSITE_BUILD_TESTS=ON -DSITE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
else
  dir="$top/build/release"
  flags=(-DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=ON -DSITE_BUILD_BENCH=ON)
fi
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
