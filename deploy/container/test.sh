#!/usr/bin/env bash
# Builds the image with scripts/container.sh, loads it back from its OCI
# archive, and tests it as root with podman, offline: every container runs with
# --network none and is reached only inside its own network namespace
# (nsenter -n). Checks both ways to put a site in (a derived image and a
# volume), the content types from Debian's mime.types, the uid, the read-only
# root, that SIGTERM stops it at once, and the worker count with and without a
# CPU limit. Removes every container and image it made, by name.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
start=$SECONDS
if [ "$(id -u)" -ne 0 ]; then
  echo "deploy/container/test.sh skipped: podman's network namespaces need root" >&2
  exit 0
fi
"$top/scripts/install-deps.sh" podman runc catatonit media-types curl util-linux procps
export CONTAINERS_CONF=${CONTAINERS_CONF:-$top/deploy/container/containers.conf}

version=$("$top/scripts/version.sh")
image=localhost/site-server:$version
derived=localhost/site-server-test-derived:latest
containers=(site-server-test-volume site-server-test-derived site-server-test-cpus1
            site-server-test-cpus2.5)
work="$top/build/container/test"

cleanup() {
  podman rm --force --time 0 "${containers[@]}" >/dev/null 2>&1 || true
  podman rmi --force "$derived" "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cleanup

fail() { echo "FAIL: $*" >&2; exit 1; }

"$top/scripts/container.sh"
archive="$top/build/container/site-server.oci.tar"
# What users get is the archive: test the image as loaded from it.
podman rmi "$image" >/dev/null
podman load --quiet --input "$archive" | grep -qx "Loaded image: $image" || fail "$archive does not load as $image"

# The site: files whose types come from mime.types and not from the server's
# built-in table, and a directory. Readable by the container's uid.
mkdir -p "$work/site/docs"
printf 'volume\n' > "$work/site/index.html"
printf 'fake document\n' > "$work/site/docs/report.odt"
printf 'wOF2 fake font\n' > "$work/site/font.woff2"
chmod -R a+rX "$work"
typeOf() { awk -v ext="$1" '!/^#/ { for (i = 2; i <= NF; i++) if ($i == ext) print $1 }' /etc/mime.types; }

# The server process of a container: catatonit's only child.
serverPid() {
  local init
  init=$(podman inspect --format '{{.State.Pid}}' "$1")
  pgrep -P "$init" -x site-server
}

# fetch NAME ADDRESS PATH [CURL-OPTION...]: a request inside the container's
# own network namespace.
fetch() { nsenter -t "$(serverPid "$1")" -n curl -sS --globoff --max-time 5 "${@:4}" "http://$2:3000$3"; }

# run NAME IMAGE [OPTION...]: starts a container and waits (bounded) until it
# answers.
run() {
  local name=$1 from=$2; shift 2
  podman run --detach --pull=never --network none --read-only --name "$name" "$@" "$from" >/dev/null
  for _ in $(seq 50); do
    pid=$(serverPid "$name" 2>/dev/null) &&
      nsenter -t "$pid" -n curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/ && return 0
    sleep 0.1
  done
  podman logs "$name" >&2 || true
  fail "$name does not answer within 5 s"
}

# Every check of one running container serving the test site.
check() {
  local name=$1 pid body
  pid=$(serverPid "$name")
  for address in 127.0.0.1 '[::1]'; do
    body=$(fetch "$name" "$address" /) || fail "$name: no answer on $address"
    [ "$body" = volume ] || fail "$name: $address / gave '$body'"
  done
  for file in docs/report.odt font.woff2; do
    want=$(typeOf "${file##*.}")
    [ -n "$want" ] || fail "/etc/mime.types has no type for ${file##*.}"
    got=$(fetch "$name" 127.0.0.1 "/$file" -o /dev/null -w '%{content_type}')
    [ "$got" = "$want" ] || fail "$name: /$file is '$got', mime.types says '$want'"
  done
  cmp -s /etc/mime.types "/proc/$pid/root/etc/mime.types" || fail "$name: not Debian's /etc/mime.types"
  # Real, effective, saved and file-system ids.
  read -r _ uids < <(grep '^Uid:' "/proc/$pid/status")
  [ "$(echo $uids)" = "10001 10001 10001 10001" ] || fail "$name: uids are $uids"
  read -r _ gids < <(grep '^Gid:' "/proc/$pid/status")
  [ "$(echo $gids)" = "10001 10001 10001 10001" ] || fail "$name: gids are $gids"
  [ "$(readlink "/proc/$pid/cwd")" = /srv/site ] || fail "$name: working directory $(readlink "/proc/$pid/cwd")"
  # Even root cannot write through a read-only mount.
  if touch "/proc/$pid/root/probe" 2>/dev/null; then fail "$name: root file system is writable"; fi
  echo "ok: $name serves over IPv4 and IPv6 with mime.types' types as uid 10001 on a read-only root"
}

# The CPUs of a process's affinity mask, and its workers: every thread but the
# accepting one.
cpusAllowed() {
  grep '^Cpus_allowed_list:' "/proc/$1/status" | awk '{ print $2 }' | tr , '\n' |
    awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n }'
}
workers() { echo $(( $(awk '/^Threads:/ { print $2 }' "/proc/$1/status") - 1 )); }

# 1. A volume at /srv/site/dist.
run site-server-test-volume "$image" --volume "$work/site:/srv/site/dist:ro"
check site-server-test-volume
pid=$(serverPid site-server-test-volume)
unlimited=$(workers "$pid")
[ "$unlimited" = "$(cpusAllowed "$pid")" ] ||
  fail "without a limit: $unlimited workers for $(cpusAllowed "$pid") CPUs"
echo "ok: without a CPU limit, $unlimited workers (one per CPU of the affinity mask)"

# SIGTERM reaches the server through the init: it ends at once, not after
# the 10 s grace period with a SIGKILL (137).
# The exit is timed by the container's end, which conmon records: podman's
# own clean-up after it takes longer on a busy machine.
before=$(date +%s%N)
podman stop --time 10 site-server-test-volume >/dev/null
total=$(( ($(date +%s%N) - before) / 1000000 ))
ended=$(( ($(podman inspect --format '{{.State.FinishedAt.UnixNano}}' site-server-test-volume) - before) / 1000000 ))
code=$(podman inspect --format '{{.State.ExitCode}}' site-server-test-volume)
[ "$code" = 143 ] || fail "stopped with exit code $code, not by SIGTERM (143)"
[ "$ended" -lt 1000 ] || fail "the container ended $ended ms after podman stop began"
echo "ok: SIGTERM ended it $ended ms after podman stop began (podman stop took $total ms)"

# 2. A derived image that copies the site in.
mkdir -p "$work/derived"
cp -r "$work/site" "$work/derived/dist"
printf 'FROM %s\nCOPY dist /srv/site/dist\n' "$image" > "$work/derived/Containerfile"
podman build --quiet --network=none --pull=never -t "$derived" "$work/derived" >/dev/null
run site-server-test-derived "$derived"
check site-server-test-derived

# 3. The CPU quota: --cpus rounded up.
for limit in 1:1 2.5:3; do
  cpus=${limit%:*} want=${limit#*:}
  run "site-server-test-cpus$cpus" "$image" --cpus="$cpus"
  pid=$(serverPid "site-server-test-cpus$cpus")
  allowed=$(cpusAllowed "$pid")
  want=$(( want < allowed ? want : allowed ))
  got=$(workers "$pid")
  [ "$got" = "$want" ] || fail "--cpus=$cpus: $got workers, not $want"
  echo "ok: --cpus=$cpus gives $got worker(s)"
done

echo "deploy/container/test.sh passed in $((SECONDS - start)) s"
