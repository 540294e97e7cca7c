#!/usr/bin/env bash
# Builds the release binary and serves ./dist (of the current directory) on port 3000.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" g++ cmake ninja-build
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF >/dev/null
ninja -C "$top/build/release" site-server
exec "$top/build/release/site-server"
