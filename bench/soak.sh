#!/usr/bin/env bash
# Soak run: the release server under a bounded mix of traffic, faults and slow
# clients, with its descriptors and memory checked after every round.
#
#   bench/soak.sh                full run: 2000 connections, 1,000,000 requests in 3 rounds
#   bench/soak.sh --short        a few seconds: 200 connections, 30,000 requests (fits CI)
#   bench/soak.sh [--short] [options of site_soak, which win over the defaults]
#                                e.g. --connections 500 --requests 200000 --seed 7
#
# Steps: builds build/release/site-server and site_soak; makes the fixture
# bench/out/site/dist (bench/make_fixture.sh, kept between runs); then, in a
# private network namespace (unshare -n as root, unshare -rn otherwise; only
# loopback up), starts the server on port 3000 with the soft descriptor limit
# raised to the hard one and runs site_soak against it. Port 3000 of the machine
# is never touched. The server is stopped by its PID afterwards.
#
# CPUs: the server runs on SOAK_SERVER_CPUS (default 6-7), the load on
# SOAK_CLIENT_CPUS (default 8-14); the build on both.
#
# Exit status: that of site_soak (0 when every answer was the expected one and
# the server's descriptors did not grow), or 1 when the server died.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
server_cpus=${SOAK_SERVER_CPUS:-6-7}
client_cpus=${SOAK_CLIENT_CPUS:-8-14}
build="$top/build/release"

if [ -z "${SITE_SOAK_IN_NETNS:-}" ]; then
  "$top/scripts/install-deps.sh" g++ cmake ninja-build libasio-dev iproute2 util-linux
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  taskset -c "$server_cpus,$client_cpus" nice -n 10 ninja -C "$build" site-server site_soak >&2
  "$here/make_fixture.sh" "$here/out/site" >/dev/null
  unshare_flags=(-n)
  [ "$(id -u)" -ne 0 ] && unshare_flags=(-r -n)
  SITE_SOAK_IN_NETNS=1 exec unshare "${unshare_flags[@]}" "$0" "$@"
fi

# Inside the private namespace from here on.
ip link set lo up
# New connections per request and vanishing clients use many ports quickly.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65535" 2>/dev/null || true
sysctl -q -w net.ipv4.tcp_tw_reuse=1 2>/dev/null || true

defaults=(--connections 2000 --requests 1000000 --rounds 3)
args=()
for arg in "$@"; do
  if [ "$arg" = --short ]; then
    defaults=(--connections 200 --requests 30000 --rounds 3 --warmup 3000 --threads 2 --round-seconds 60)
  else
    args+=("$arg")
  fi
done

site="$here/out/site"
log=$(mktemp)
ulimit -n "$(ulimit -Hn)"
(cd "$site" && exec taskset -c "$server_cpus" "$build/site-server") 2>"$log" &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
  fi
  wait "$server" 2>/dev/null || true
}
trap 'stop_server; rm -f "$log"' EXIT

status=0
taskset -c "$client_cpus" "$build/site_soak" --dist "$site/dist" --server-pid "$server" --port 3000 \
  "${defaults[@]}" "${args[@]}" || status=$?
if ! kill -0 "$server" 2>/dev/null; then
  echo "soak: the server exited during the run" >&2
  status=1
fi
if [ -s "$log" ]; then
  echo "server diagnostics (first lines):" >&2
  head -n 20 "$log" >&2
fi
exit "$status"
