#!/usr/bin/env bash
# Builds the release binary and serves ./dist (of the current directory) on port 3000.
# media-types is the host's MIME database, which gives most file types.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build-essential g++ cmake ninja-build media-types
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF >/dev/null
ninja -C "$top/build/release" site-server
# The server prints nothing, so the script says what it will do.
if [ ! -d dist ]; then
  echo "serve.sh: warning: there is no $PWD/dist, so every request will get 404;" \
    "put the site there (mkdir dist)" >&2
fi
echo "serve.sh: serving $PWD/dist at http://localhost:3000/ (every local address, port 3000); Ctrl-C stops it" >&2
exec "$top/build/release/site-server"
