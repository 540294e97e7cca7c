#!/usr/bin/env bash
# Instructions and system calls per request of the server, counted (repeatable
# on a noisy machine, unlike timings): runs BINARY with one worker on the
# benchmark fixture inside a private network namespace, sends N and then 2N
# requests of each kind, and prints the difference divided by N, which leaves
# out start-up. Instructions come from callgrind (every thread summed; for a
# new connection per request also the accept thread alone), system calls
# from strace -c -f. The client waits 1 ms before each request, as a network
# would, so every wait of the server really sleeps.
#
#   bench/instructions.sh [BINARY] [N]      (as root; default build/release/site-server, 2000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
binary=$(realpath "${1:-$top/build/release/site-server}")
count=${2:-2000}
"$top/scripts/install-deps.sh" valgrind strace python3 iproute2 util-linux >&2
site=$("$here/make_fixture.sh")

# The fields of a desktop browser's navigation request after Host, as the
# peer benchmark's browser test sends them.
browser=$(printf '%s\n' \
  "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36" \
  "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8" \
  "Accept-Language: en-GB,en;q=0.9,de;q=0.8" \
  "Accept-Encoding: gzip, deflate, br, zstd" \
  "Referer: http://localhost:3000/" \
  "Connection: keep-alive" \
  "Upgrade-Insecure-Requests: 1" \
  "Cache-Control: max-age=0" \
  "Sec-Fetch-Dest: document" \
  "Sec-Fetch-Mode: navigate" \
  "Sec-Fetch-Site: same-origin" \
  "Sec-Fetch-User: ?1" \
  "DNT: 1")

# name, connection (keep or new), path, extra fields (one a line)
kinds=(
  "small (2-field head)|keep|/small.txt|"
  "browser head (14 fields)|keep|/small.txt|$browser"
  "single range|keep|/medium.bin|Range: bytes=100-199"
  "listing of 1,000|keep|/many/|"
  "new connection per request|new|/small.txt|Connection: close"
)

# One run: the server under TOOL (callgrind or strace), COUNT requests;
# leaves the tool's output files in OUT.
run() {
  local tool=$1 connection=$2 path=$3 fields=$4 requests=$5 out=$6
  unshare -n bash -c '
    ip link set lo up
    cd "$1"
    if [ "$2" = callgrind ]; then
      taskset -c 1 valgrind --tool=callgrind --separate-threads=yes \
        --callgrind-out-file="$3/cg.%p" "$4" 2>"$3/valgrind.log" &
      server=$!
    else
      # The server takes the place of a shell that wrote down its number.
      taskset -c 1 strace -c -f -o "$3/strace" \
        bash -c "echo \$\$ >\"$3/pid\"; exec \"$4\"" &
    fi
    python3 - "$5" "$6" "$7" "$8" <<"PY"
import socket, sys, time
connection, path, fields, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
extra = "".join(line + "\r\n" for line in fields.split("\n") if line)
request = f"GET {path} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode()

def connect():
    for _ in range(400):
        try:
            return socket.create_connection(("127.0.0.1", 3000))
        except OSError:
            time.sleep(0.05)
    sys.exit("the server did not start")

def answer(s):
    # One whole answer: its head, then its length or its chunks.
    data = b""
    while b"\r\n\r\n" not in data:
        more = s.recv(65536)
        if not more:
            sys.exit("the connection ended early")
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    if b"Transfer-Encoding: chunked" in head:
        while not body.endswith(b"0\r\n\r\n"):
            body += s.recv(65536)
    else:
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        while len(body) < length:
            body += s.recv(65536)

s = connect()
if connection == "new":
    s.close()
for _ in range(count):
    time.sleep(0.001)
    if connection == "new":
        s = socket.create_connection(("127.0.0.1", 3000))
    s.sendall(request)
    answer(s)
    if connection == "new":
        s.close()
if connection != "new":
    s.close()
time.sleep(0.2)
PY
    [ "$2" = callgrind ] || server=$(cat "$3/pid")
    kill -TERM $server; wait || true
  ' _ "$site" "$tool" "$out" "$binary" "$connection" "$path" "$fields" "$requests"
}

# Instructions of one run: every thread, then the first thread (the accept
# loop's) alone.
instructions() {
  local out
  out=$(mktemp -d)
  run callgrind "$@" "$out"
  local all first
  all=$(grep -h '^summary:' "$out"/cg.* | awk '{s += $2} END {printf "%d\n", s}')
  first=$(grep -h '^summary:' "$out"/cg.*-01 | awk '{s += $2} END {printf "%d\n", s}')
  rm -rf "$out"
  echo "$all $first"
}

calls() {
  local out
  out=$(mktemp -d)
  run strace "$@" "$out"
  awk '$NF == "total" {print $4}' "$out/strace"
  rm -rf "$out"
}

printf '%-28s %14s %14s %10s\n' "request" "instructions" "accept thread" "calls"
for kind in "${kinds[@]}"; do
  IFS='|' read -r name connection path fields <<<"$kind"
  # Fields hold newlines: take them from the entry itself.
  fields=${kind#*|*|*|}
  read -r all1 first1 < <(instructions "$connection" "$path" "$fields" "$count")
  read -r all2 first2 < <(instructions "$connection" "$path" "$fields" $((2 * count)))
  calls1=$(calls "$connection" "$path" "$fields" "$count")
  calls2=$(calls "$connection" "$path" "$fields" $((2 * count)))
  accept="-"
  [ "$connection" = new ] && accept=$(((first2 - first1) / count))
  printf '%-28s %14d %14s %10s\n' "$name" $(((all2 - all1) / count)) "$accept" \
    "$(awk -v a="$calls1" -v b="$calls2" -v n="$count" 'BEGIN {printf "%.2f", (b - a) / n}')"
done
