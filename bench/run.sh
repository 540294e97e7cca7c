#!/usr/bin/env bash
# Side-by-side load benchmark: our server against nginx and h2o (lighttpd on request),
# and against the floor: bench/floor_server.cpp, the bare system calls of an uncached
# file answer, which bounds what any server can reach on small, index and range.
#
#   bench/run.sh [options of bench/compare.py]
#
#   bench/run.sh                                   full run: 3 rounds, every test (about 5 minutes)
#   bench/run.sh --rounds 1 --tests small          smoke run (well under a minute after the build)
#   bench/run.sh --servers ours,nginx,h2o,floor,lighttpd --tests small,newconn,idle
#   bench/run.sh --binary /path/to/site-server     measure that binary, build nothing
#   bench/run.sh --output bench/out/report.md      also keep the Markdown report
#
# Steps, on Debian 12 as root (or with sudo for the installs):
#   1. installs what is missing with apt-get: the build tools, wrk, and the peer servers
#      asked for; a temporary policy-rc.d keeps the Debian services from starting;
#   2. builds the release binary build/release/site-server (unless --binary is given
#      or ours is not among --servers) and build/release/floor_server (when floor is);
#   3. makes the fixture bench/out/site/dist (bench/make_fixture.sh; kept between runs);
#   4. runs bench/compare.py, which prints one Markdown table per test.
#
# compare.py runs every server in turn on port 3000 inside a private network namespace
# (root only; otherwise in the current one, and port 3000 must be free), the server
# pinned to CPUs 0-1 and the load on the others. Keep the machine otherwise idle: the
# header of the report says how much CPU other tasks took on the server CPUs.
# Options: --servers, --tests (small,index,listing,range,newconn,large,idle), --rounds,
# --binary, --duration, --idle-count, --json FILE, --output FILE; see compare.py --help.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

servers=ours,nginx,h2o,floor
binary=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
  --servers) servers=${args[i + 1]:-} ;;
  --servers=*) servers=${args[i]#--servers=} ;;
  --binary) binary=${args[i + 1]:-} ;;
  --binary=*) binary=${args[i]#--binary=} ;;
  -h | --help) exec python3 "$here/compare.py" --help ;;
  esac
done
has() { [[ ",$servers," == *",$1,"* ]]; }

packages=(wrk iproute2 util-linux python3)
targets=()
has ours && [ -z "$binary" ] && targets+=(site-server)
has floor && targets+=(floor_server)
[ ${#targets[@]} -gt 0 ] && packages+=(g++ cmake ninja-build libasio-dev)
for peer in nginx h2o lighttpd; do
  has "$peer" && packages+=("$peer")
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  echo "run.sh: installing ${missing[*]}" >&2
  # The server packages would start their services on port 80 when installed;
  # a policy-rc.d that refuses every start keeps them stopped.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  trap '[ -n "$made_policy" ] && "${as_root[@]}" rm -f "$policy"' EXIT
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$made_policy" ]; then
    "${as_root[@]}" rm -f "$policy"
    made_policy=""
  fi
fi

if [ ${#targets[@]} -gt 0 ]; then
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF >/dev/null
  ninja -C "$top/build/release" "${targets[@]}" >&2
fi

"$here/make_fixture.sh" "$here/out/site" >/dev/null
exec python3 "$here/compare.py" --site "$here/out/site" "$@"
