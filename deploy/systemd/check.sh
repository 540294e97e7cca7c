#!/usr/bin/env bash
# Checks the systemd unit without a running systemd:
#  - systemd-analyze verify accepts it;
#  - systemd-analyze security --offline=true rates its exposure "OK" or better;
#  - as root, every system call the server makes while serving files, listings
#    and multipart ranges is one its SystemCallFilter allows (traced with strace).
# Usage: deploy/systemd/check.sh [ROOT [EMULATOR]]
#   ROOT holds the installed files (default /), e.g. an unpacked package.
#   EMULATOR is the qemu-user program that runs a binary of another
#   architecture (qemu-aarch64-static). Its QEMU_STRACE log, of the calls the
#   binary makes by their names on that architecture, stands in for strace.
set -euo pipefail
root=$(realpath "${1:-/}")
emulator=${2:-}
unit="$root/lib/systemd/system/site-server.service"
binary="$root/usr/bin/site-server"
[ -f "$unit" ] || { echo "no unit at $unit" >&2; exit 1; }
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# With --root, ExecStart= and the man page in Documentation= are looked up
# beneath the root, so an unpacked package is checked as it would be installed.
# The units it refers to (sysinit.target, ...) come from the host's systemd.
analyze_root=$root
if [ "$root" != / ]; then
  analyze_root="$work/root"
  cp -a "$root/." "$analyze_root"
  mkdir -p "$analyze_root/lib/systemd/system"
  cp -an /lib/systemd/system/. "$analyze_root/lib/systemd/system/"
fi
MANPATH="$analyze_root/usr/share/man" systemd-analyze verify --root="$analyze_root" \
  "$analyze_root/lib/systemd/system/site-server.service"
echo "systemd-analyze verify: ok"

report=$(systemd-analyze security --offline=true --root="$analyze_root" "$unit")
overall=$(grep 'Overall exposure level' <<<"$report")
echo "$overall"
level=$(sed -n 's/.*: \([0-9.]*\) \([A-Z]*\).*/\2/p' <<<"$overall")
case "$level" in
  SAFE|OK) ;;
  *) grep '✗' <<<"$report" >&2; echo "exposure level $level is worse than OK" >&2; exit 1 ;;
esac

tracer=${emulator:-strace}
if [ "$(id -u)" -ne 0 ] || ! command -v "$tracer" >/dev/null; then
  source "$(dirname "$0")/../../scripts/cannot-run.sh"
  cannot_run "the system call check" "it needs root (for a private network namespace) and $tracer"
fi

# Every call the filter lets through: the allowed sets expanded, the denied ones taken away.
expand() {
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' | while read -r name; do
    case "$name" in @*) expand "$name" ;; *) echo "$name" ;; esac
  done
}
allowed=() denied=()
while read -r key value; do
  [ "$key" = SystemCallFilter ] || continue
  # A leading "~" turns the whole list into a deny list.
  case "$value" in
    ~*) read -ra sets <<<"${value#\~}"; denied+=("${sets[@]}") ;;
    *) read -ra sets <<<"$value"; allowed+=("${sets[@]}") ;;
  esac
done < <(sed -n 's/^\(SystemCallFilter\)=/\1 /p' "$unit")
for set in "${allowed[@]}"; do expand "$set"; done | sort -u > "$work/allowed"
for set in "${denied[@]}"; do expand "$set"; done | sort -u > "$work/denied"
comm -23 "$work/allowed" "$work/denied" > "$work/permitted"

mkdir -p "$work/site/dist/listing"
printf 'placeholder\n' > "$work/site/dist/index.html"
printf 'a\n' > "$work/site/dist/listing/a.txt"
head -c 1048576 /dev/zero > "$work/site/dist/large.bin"
printf '\x89PNG\r\n\x1a\n' > "$work/site/dist/sniffed"

unshare --net bash -c '
  set -euo pipefail
  ip link set lo up
  cd "$1/site"
  # Under qemu the server is the emulator'"'"'s process, and its log goes to
  # standard error among the server'"'"'s own lines.
  if [ -n "$3" ]; then
    QEMU_STRACE=1 "$3" "$2" 2> "$1/trace" &
  else
    strace -f -qq -o "$1/trace" "$2" 2> "$1/stderr" &
  fi
  tracer=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.1; done
  curl -sf -o /dev/null http://127.0.0.1:3000/
  curl -sf -o /dev/null http://127.0.0.1:3000/listing/
  curl -sf -o /dev/null http://127.0.0.1:3000/large.bin
  curl -sf -o /dev/null http://127.0.0.1:3000/sniffed
  curl -sf -o /dev/null -r 0-1,4-5 http://127.0.0.1:3000/index.html
  curl -sf -o /dev/null -H "If-None-Match: \"x\"" http://127.0.0.1:3000/index.html
  curl -s -o /dev/null http://127.0.0.1:3000/missing
  # The fatal path: a second server finds the port taken and writes its one line.
  status=0
  if [ -n "$3" ]; then
    QEMU_STRACE=1 "$3" "$2" 2> "$1/trace.fatal" || status=$?
    cp "$1/trace.fatal" "$1/stderr.fatal"
  else
    strace -f -qq -o "$1/trace.fatal" "$2" 2> "$1/stderr.fatal" || status=$?
  fi
  grep -q "failed to start server: listen tcp :3000: bind: address already in use" "$1/stderr.fatal"
  [ "$status" = 1 ]
  # A signal to strace would only detach it; the server is its child. Under
  # qemu, the server is the process itself.
  if [ -n "$3" ]; then kill "$tracer"; else kill "$(cat "/proc/$tracer/task/$tracer/children")"; fi
  wait "$tracer" || true
' check "$work" "$binary" "$emulator"

awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z_0-9]+\(/)) print substr($0, 1, RLENGTH - 1) }' \
  "$work/trace" "$work/trace.fatal" | sort -u > "$work/used"
outside=$(comm -23 "$work/used" "$work/permitted")
if [ -n "$outside" ]; then
  echo "system calls the filter would refuse: $outside" >&2
  exit 1
fi
echo "system calls made ($(wc -l < "$work/used")), all allowed: $(tr '\n' ' ' < "$work/used")"
