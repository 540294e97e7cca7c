#!/usr/bin/env bash
# Memory under bursts of held connections (bench/memory_bursts.py): builds
# build/release/site-server and runs the benchmark against it, as root, in a
# private network namespace that the script makes itself.
#
#   bench/memory_bursts.sh                 full run, about 12 minutes
#   bench/memory_bursts.sh --short         about 90 s after the build (fits CI)
#   bench/memory_bursts.sh --server PATH   another binary, e.g. an older build
#
# Other options go to memory_bursts.py (--connections, --bursts, --kinds,
# --no-cgroup, --cgroup-only, --pressure-only, --address-space-only). Run measurements under flock /tmp/bench.lock
# when other measurements may run beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
server=
args=()
while [ $# -gt 0 ]; do
  case $1 in
  --server) server=$2; shift 2 ;;
  *) args+=("$1"); shift ;;
  esac
done
"$top/scripts/install-deps.sh" g++ cmake ninja-build libasio-dev python3 iproute2 util-linux procps
if [ -z "$server" ]; then
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 10 ninja -C "$top/build/release" site-server >&2
  server="$top/build/release/site-server"
fi
exec python3 "$here/memory_bursts.py" --server "$server" "${args[@]}"
