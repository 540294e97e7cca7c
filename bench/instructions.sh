#!/usr/bin/env bash
# Instructions per request of the server, counted by callgrind (repeatable
# on a noisy machine, unlike timings): runs BINARY on the benchmark fixture
# inside a private network namespace, sends N and then 2N keep-alive
# requests for each path, and prints the difference divided by N, which
# leaves out start-up.
#
#   bench/instructions.sh [BINARY] [N]      (as root; default build/release/site-server, 2000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
binary=$(realpath "${1:-$top/build/release/site-server}")
count=${2:-2000}
"$top/scripts/install-deps.sh" valgrind python3 iproute2 util-linux >&2
site=$("$here/make_fixture.sh")
paths=("/small.txt" "/medium.bin Range:bytes=100-199" "/many/")

# One run: the server under callgrind, COUNT requests for PATH, total Ir.
measure() {
  local path=$1 header=$2 requests=$3 out
  out=$(mktemp -d)
  unshare -n bash -c '
    ip link set lo up
    cd "$1"
    valgrind --tool=callgrind --callgrind-out-file="$2/cg.%p" "$3" 2>"$2/valgrind.log" &
    server=$!
    python3 - "$4" "$5" "$6" <<"PY"
import socket, sys, time
path, header, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for _ in range(200):
    try:
        s = socket.create_connection(("127.0.0.1", 3000)); break
    except OSError:
        time.sleep(0.05)
extra = (header.replace(":", ": ", 1) + "\r\n") if header else ""
request = f"GET {path} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode()
for _ in range(count):
    s.sendall(request)
    # Read one whole answer: its head, then its length or its chunks.
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    if b"Transfer-Encoding: chunked" in head:
        while not body.endswith(b"0\r\n\r\n"):
            body += s.recv(65536)
    else:
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        while len(body) < length:
            body += s.recv(65536)
s.close()
PY
    kill -TERM $server; wait $server || true
  ' _ "$site" "$out" "$binary" "$path" "$header" "$requests"
  local total
  total=$(grep -h '^summary:' "$out"/cg.* | awk '{s += $2} END {printf "%d\n", s}')
  rm -rf "$out"
  echo "$total"
}

printf '%-32s %s\n' "request" "instructions per request"
for entry in "${paths[@]}"; do
  path=${entry%% *}
  header=""
  [ "$entry" != "$path" ] && header=${entry#* }
  one=$(measure "$path" "$header" "$count")
  two=$(measure "$path" "$header" $((2 * count)))
  printf '%-32s %d\n' "$entry" $(((two - one) / count))
done
