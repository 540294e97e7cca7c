#!/usr/bin/env bash
# Runs deploy/haproxy/haproxy.cfg as it is in front of three site-server
# replicas and checks the recipe. Needs root; takes about two minutes.
#
# Everything lives in network namespaces this script creates: one holds
# HAProxy, the load generator and a bridge (10.203.0.1/24), and each replica
# has its own namespace with its address (10.203.0.11-13) on that bridge. No
# traffic leaves them. Processes run on CPUs 6-14 only: replicas on 6, 7 and 8,
# HAProxy on 9-12, wrk on 13-14.
#
# It checks that:
#  - a load run through HAProxy sees no failed request (no socket error, no
#    answer but 200) while one replica is killed in the middle and started
#    again, and that HAProxy takes the replica out and back within its health
#    checks' fall x inter and rise x inter;
#  - a client that sends half a request head is cut off by HAProxy's
#    http-request timeout with 408 while other clients are served (sent
#    straight to a replica, the same half head would wait for ever);
# and it measures throughput through HAProxy with 1, 2 and 3 replicas.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
config="$top/deploy/haproxy/haproxy.cfg"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

"$top/scripts/install-deps.sh" haproxy wrk socat bc curl iproute2 util-linux g++ cmake ninja-build libasio-dev
binary="${SITE_SERVER_BINARY:-$top/build/release/site-server}"
if [ -z "${SITE_SERVER_BINARY:-}" ]; then
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF >/dev/null
  taskset -c 6-14 nice -n 10 ninja -C "$top/build/release" site-server >/dev/null
fi

replica_cpus=(6 7 8)
haproxy_cpus=9-12
wrk_cpus=13-14
run_seconds=5
rounds=3

tag="st$$"
lb="$tag-lb"
work=$(mktemp -d)
chmod 0755 "$work"
declare -A replica_pid=()
haproxy_pid=
load_pid=
namespaces=()

cleanup() {
  set +e
  for pid in "${replica_pid[@]}" $haproxy_pid $load_pid; do kill "$pid" 2>/dev/null; done
  for pid in "${replica_pid[@]}" $haproxy_pid $load_pid; do wait "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  [ -S "$work/admin.sock" ] && admin "show stat" | cut -d, -f1,2,18,37,38 >&2
  [ -s "$work/haproxy.log" ] && tail -n 20 "$work/haproxy.log" >&2
  exit 1
}
in_lb() { ip netns exec "$lb" "$@"; }
now() { date +%s.%N; }
admin() { echo "$1" | in_lb socat -t 2 - "UNIX-CONNECT:$work/admin.sock"; }
# The operational state HAProxy reports for a replica: UP, DOWN, MAINT, ...
server_status() {
  admin "show stat" | awk -F, -v name="$1" '$1 == "replicas" && $2 == name { print $18 }'
}
# Waits (at most $3 seconds) until a replica's status starts with $2.
wait_status() {
  local deadline
  deadline=$(echo "$(now) + $3" | bc)
  until [[ "$(server_status "$1")" == "$2"* ]]; do
    (($(echo "$(now) > $deadline" | bc))) && return 1
    sleep 0.05
  done
}

# The served tree: a 1 KiB index page and the file the health check fetches.
mkdir -p "$work/site/dist"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/site/dist/index.html"
echo ok > "$work/site/dist/health.txt"

# The hub namespace with the bridge, then one namespace per replica.
ip netns add "$lb"
namespaces+=("$lb")
in_lb ip link set lo up
in_lb ip link add br0 type bridge
in_lb ip addr add 10.203.0.1/24 dev br0
in_lb ip link set br0 up
for i in 1 2 3; do
  ns="$tag-r$i"
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$lb" link add "v$i" type veth peer name eth0 netns "$ns"
  ip -n "$lb" link set "v$i" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "10.203.0.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
done

# A user id no account has, as the unit's DynamicUser=yes would give.
uid=61999
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done

start_replica() {
  local i=$1
  (cd "$work/site" && exec ip netns exec "$tag-r$i" taskset -c "${replica_cpus[i - 1]}" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs "$binary") \
    2>> "$work/replica$i.log" &
  replica_pid[$i]=$!
  for _ in $(seq 100); do
    in_lb curl -s -o /dev/null --max-time 1 "http://10.203.0.1$i:3000/health.txt" && return 0
    sleep 0.05
  done
  fail "replica $i did not start"
}
for i in 1 2 3; do start_replica "$i"; done

# The recipe as it is; the test adds only the runtime socket it steers HAProxy with.
cat > "$work/test.cfg" <<EOF
global
    stats socket $work/admin.sock level admin
EOF
in_lb haproxy -c -q -f "$config" -f "$work/test.cfg" || fail "haproxy rejects $config"
ip netns exec "$lb" taskset -c "$haproxy_cpus" haproxy -db -f "$config" -f "$work/test.cfg" \
  2> "$work/haproxy.log" &
haproxy_pid=$!
for _ in $(seq 100); do [ -S "$work/admin.sock" ] && break; sleep 0.05; done
for i in 1 2 3; do wait_status "replica$i" UP 10 || fail "replica$i never came up in HAProxy"; done

# The health checks' timing, as the recipe sets it.
inter=$(sed -n 's/.*default-server.* inter \([0-9]*\)s.*/\1/p' "$config")
fall=$(sed -n 's/.*default-server.* fall \([0-9]*\).*/\1/p' "$config")
rise=$(sed -n 's/.*default-server.* rise \([0-9]*\).*/\1/p' "$config")
[ -n "$inter" ] && [ -n "$fall" ] && [ -n "$rise" ] || fail "no inter/fall/rise in $config"
# Polling and the check itself add a little to what the checks allow.
slack=0.5

# Counts every answer but 200 (wrk's own count lets 3xx pass).
cat > "$work/count.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) unexpected = 0 end
function response(status, headers, body)
  if status ~= 200 then unexpected = unexpected + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("unexpected") end
  io.write(string.format("unexpected answers: %d\n", total))
end
EOF
load() {
  in_lb taskset -c "$wrk_cpus" wrk -t 2 -c 64 -d "$1" --timeout 5s "${@:2}" http://127.0.0.1/
}
requests_per_second() { awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$1"; }
socket_errors() { sed -n 's/.*Socket errors: //p' "$1"; }

echo "== throughput through HAProxy (1 KiB index page, 64 connections, ${run_seconds}s runs, median of $rounds rounds)"
use_replicas() {
  local i
  for i in 1 2 3; do
    if [ "$i" -le "$1" ]; then admin "enable server replicas/replica$i" >/dev/null
    else admin "disable server replicas/replica$i" >/dev/null; fi
  done
  for i in 1 2 3; do
    if [ "$i" -le "$1" ]; then wait_status "replica$i" UP 10 || fail "replica$i not back"
    else wait_status "replica$i" MAINT 5 || fail "replica$i not in maintenance"; fi
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A throughput=()
# Rounds alternate between 1, 2 and 3 replicas, so a busy moment of the
# machine does not land on one of them alone.
for round in $(seq "$rounds"); do
  for n in 1 2 3; do
    use_replicas "$n"
    result="$work/throughput$n.$round.txt"
    load "${run_seconds}s" > "$result"
    [ -z "$(socket_errors "$result")" ] || fail "socket errors with $n replicas"
    ! grep -q 'Non-2xx' "$result" || fail "error answers with $n replicas"
    requests_per_second "$result" >> "$work/throughput$n"
    echo >> "$work/throughput$n"
  done
done
for n in 1 2 3; do
  throughput[$n]=$(median < "$work/throughput$n")
  echo "$n replica(s): ${throughput[$n]} requests/s (rounds: $(tr '\n' ' ' < "$work/throughput$n"))"
done
use_replicas 3

# For comparison: one replica without HAProxy in between.
in_lb taskset -c "$wrk_cpus" wrk -t 2 -c 64 -d "${run_seconds}s" http://10.203.0.11:3000/ > "$work/direct.txt"
direct=$(requests_per_second "$work/direct.txt")
echo "1 replica, straight: $direct requests/s"

echo "== replica2 killed during a load run and started again"
ip netns exec "$lb" taskset -c "$wrk_cpus" wrk -t 2 -c 64 -d 12s --timeout 5s -s "$work/count.lua" \
  http://127.0.0.1/ > "$work/kill.txt" &
load_pid=$!
sleep 3
killed_at=$(now)
kill -KILL "${replica_pid[2]}"
wait "${replica_pid[2]}" 2>/dev/null || true
unset 'replica_pid[2]'
wait_status replica2 DOWN "$(echo "$inter * $fall + $slack" | bc)" ||
  fail "replica2 not taken out within $fall checks ${inter}s apart"
out_after=$(echo "$(now) - $killed_at" | bc)
sleep 1
restarted_at=$(now)
start_replica 2
wait_status replica2 UP "$(echo "$inter * $rise + $slack" | bc)" ||
  fail "replica2 not brought back within $rise checks ${inter}s apart"
back_after=$(echo "$(now) - $restarted_at" | bc)
wait "$load_pid"
load_pid=
printf 'taken out %.2fs after the kill, back %.2fs after the restart (checks every %ss, fall %s, rise %s)\n' \
  "$out_after" "$back_after" "$inter" "$fall" "$rise"
grep -E '^ +[0-9]+ requests in|^Requests/sec|unexpected answers' "$work/kill.txt"
[ -z "$(socket_errors "$work/kill.txt")" ] || fail "socket errors during the kill: $(socket_errors "$work/kill.txt")"
grep -q '^unexpected answers: 0$' "$work/kill.txt" || fail "answers other than 200 during the kill"
! grep -q 'Non-2xx' "$work/kill.txt" || fail "error answers during the kill"

echo "== a client that sends half a request head"
timeout=$(sed -n 's/^ *timeout http-request \([0-9]*\)s.*/\1/p' "$config")
half_head() {
  # Sends half a head to $1:$2 and prints what comes back until the peer closes
  # or $3 seconds pass (then the exit status is 124).
  in_lb timeout "$3" bash -c 'exec 3<>"/dev/tcp/$1/$2"; printf "GET / HTTP/1.1\r\nHost: site-server\r\n" >&3; cat <&3' \
    half "$1" "$2"
}
start=$(now)
half_head 127.0.0.1 80 $((timeout + 5)) > "$work/slow.txt" &
slow_pid=$!
served=0
for _ in $(seq 20); do
  code=$(in_lb curl -s -o /dev/null -w '%{http_code}' --max-time 1 http://127.0.0.1/) || true
  [ "$code" = 200 ] || fail "another client got '$code' while the slow one waited"
  served=$((served + 1))
  sleep 0.1
done
wait "$slow_pid" || fail "HAProxy kept the half-sent request open"
cut_after=$(echo "$(now) - $start" | bc)
head -n 1 "$work/slow.txt" | grep -q '^HTTP/1.1 408' || fail "no 408 for the half-sent request: $(head -c 200 "$work/slow.txt")"
(($(echo "$cut_after < $timeout + 2" | bc))) || fail "cut off only after ${cut_after}s"
printf 'cut off with 408 after %.1fs (timeout http-request %ss); %d other requests served meanwhile\n' \
  "$cut_after" "$timeout" "$served"
status=0
half_head 10.203.0.11 3000 $((timeout + 2)) > /dev/null || status=$?
[ "$status" = 124 ] || fail "a replica reached directly closed the half-sent request (status $status)"
echo "sent straight to a replica, the same half head was still open after $((timeout + 2))s"

echo "== summary"
echo "throughput: 1 replica ${throughput[1]}/s, 2 replicas ${throughput[2]}/s, 3 replicas ${throughput[3]}/s (1 replica straight: ${direct}/s)"
printf 'kill and restart: no failed request; out after %.2fs, back after %.2fs\n' "$out_after" "$back_after"
echo "haproxy test: ok"
