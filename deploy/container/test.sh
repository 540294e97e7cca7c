#!/usr/bin/env bash
# Builds the image with scripts/container.sh, loads it back from its OCI
# archive, and tests it as root with podman, offline: every container runs with
# --network none and is reached only inside its own network namespace
# (nsenter -n). Checks both ways to put a site in (a derived image and a
# volume), the content types from Debian's mime.types, the uid, the read-only
# root, that SIGTERM stops it at once, and the worker count with and without a
# CPU limit. Then the arm64 image of the same archive (a multi-architecture
# OCI index): its programs are static aarch64 executables, and, unpacked, it
# serves under qemu-aarch64-static with its own entry point, working directory
# and mime.types (this host has no binfmt handler, and none is registered).
# Last, Debian's own Docker loads the same archive and runs the README's
# `docker run` line (deploy/container/docker.sh).
# Removes every container and image it made, by name.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
start=$SECONDS
source "$top/scripts/cannot-run.sh"
[ "$(id -u)" -eq 0 ] || cannot_run deploy/container/test.sh "podman's network namespaces need root"
"$top/scripts/install-deps.sh" podman runc catatonit media-types curl util-linux procps \
  qemu-user-static file python3
export CONTAINERS_CONF=${CONTAINERS_CONF:-$top/deploy/container/containers.conf}

version=$("$top/scripts/version.sh")
image=localhost/site-server:$version
derived=localhost/site-server-test-derived:latest
arm64=$image-arm64
containers=(site-server-test-volume site-server-test-derived site-server-test-cpus1
            site-server-test-cpus2.5)
work="$top/build/container/test"

cleanup() {
  podman rm --force --time 0 "${containers[@]}" >/dev/null 2>&1 || true
  # unshare passes no signal on; its end kills its child (--kill-child).
  [ -z "${arm64_server:-}" ] || { kill -KILL "$arm64_server"; wait "$arm64_server"; } 2>/dev/null || true
  podman rmi --force "$derived" "$image" "$arm64" >/dev/null 2>&1 || true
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
loaded=$(podman image inspect --format '{{.Architecture}}' "$image")
[ "$loaded" = "$(dpkg --print-architecture)" ] || fail "the archive loaded the $loaded image on $(dpkg --print-architecture)"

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

# 4. The arm64 image, from the archive as users get it.
mkdir -p "$work/oci" "$work/arm64"
tar -xf "$archive" -C "$work/oci"
# The index's platforms, and for arm64 its configuration and only layer.
python3 - "$work/oci" "$image" > "$work/arm64.sh" <<'PYTHON' || fail "$archive is not an index of amd64 and arm64"
import json, sys
oci, name = sys.argv[1:]
def blob(digest):
    return json.load(open(f"{oci}/blobs/{digest.replace(':', '/')}"))
top = json.load(open(f"{oci}/index.json"))["manifests"]
assert len(top) == 1 and top[0]["annotations"]["org.opencontainers.image.ref.name"] == name, top
index = blob(top[0]["digest"])
assert index["mediaType"] == "application/vnd.oci.image.index.v1+json", index["mediaType"]
platforms = {f'{m["platform"]["os"]}/{m["platform"]["architecture"]}': m for m in index["manifests"]}
assert sorted(platforms) == ["linux/amd64", "linux/arm64"], sorted(platforms)
configs = {}
for platform, entry in platforms.items():
    manifest = blob(entry["digest"])
    configs[platform] = blob(manifest["config"]["digest"])
    assert configs[platform]["architecture"] == platform.split("/")[1], platform
    layers = manifest["layers"]
assert configs["linux/amd64"]["config"] == configs["linux/arm64"]["config"], "the two images differ in their settings"
arm64 = blob(platforms["linux/arm64"]["digest"])
assert len(arm64["layers"]) == 1, arm64["layers"]
settings = configs["linux/arm64"]["config"]
print(f'layer={oci}/blobs/{arm64["layers"][0]["digest"].replace(":", "/")}')
print(f'user={settings["User"]}')
print(f'workdir={settings["WorkingDir"]}')
print("entrypoint=(" + " ".join(settings["Entrypoint"]) + ")")
PYTHON
source "$work/arm64.sh"
echo "ok: $archive holds one index of linux/amd64 and linux/arm64, with the same settings"
[ "$user" = 10001:10001 ] || fail "arm64: runs as $user"
root="$work/arm64/root"
mkdir -p "$root"
tar -xzf "$layer" -C "$root"
for program in "${entrypoint[@]}"; do
  case $program in
  /*)
    kind=$(file -b "$root$program")
    [[ $kind == "ELF 64-bit LSB executable, ARM aarch64,"*", statically linked,"* ]] ||
      fail "arm64: $program is not a static aarch64 executable: $kind"
    echo "ok: arm64 $program: $kind" ;;
  esac
done
cmp -s /etc/mime.types "$root/etc/mime.types" || fail "arm64: not Debian's /etc/mime.types"
rm -rf "$root/srv/site/dist"
cp -r "$work/site" "$root/srv/site/dist"
# The entry point under the emulator: the emulated init execs the emulator for
# the server. In a PID namespace of its own, where the init is PID 1, and a
# network namespace of its own, reached with nsenter.
emulator=/qemu-aarch64-static
cp "$(command -v qemu-aarch64-static)" "$root$emulator"
command=("$emulator" "${entrypoint[0]}")
for program in "${entrypoint[@]:1}"; do
  [[ $program == /usr/bin/site-server ]] && command+=("$emulator")
  command+=("$program")
done
unshare --net --pid --fork --kill-child --root="$root" --wd="$workdir" "${command[@]}" 2> "$work/arm64/stderr" &
arm64_server=$!
# Bounded wait until unshare has made the namespaces, before it runs the init.
for _ in $(seq 100); do
  [ "$(readlink "/proc/$arm64_server/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
nsenter -t "$arm64_server" -n ip link set lo up
for _ in $(seq 100); do
  nsenter -t "$arm64_server" -n curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/ && break
  sleep 0.1
done
for address in 127.0.0.1 '[::1]'; do
  body=$(nsenter -t "$arm64_server" -n curl -sS --globoff --max-time 5 "http://$address:3000/") ||
    fail "arm64: no answer on $address"
  [ "$body" = volume ] || fail "arm64: $address / gave '$body'"
done
for file in docs/report.odt font.woff2; do
  want=$(typeOf "${file##*.}")
  got=$(nsenter -t "$arm64_server" -n curl -sS --max-time 5 -o /dev/null -w '%{content_type}' "http://127.0.0.1:3000/$file")
  [ "$got" = "$want" ] || fail "arm64: /$file is '$got', mime.types says '$want'"
done
# SIGTERM to the init (PID 1 inside) reaches the server, and both end.
# The file ends without a line feed: "PID ".
init=$(< "/proc/$arm64_server/task/$arm64_server/children")
init=${init%% *}
kill -TERM "$init"
code=0
wait "$arm64_server" || code=$?
arm64_server=
[ "$code" = 143 ] || fail "arm64: ended with status $code after SIGTERM, not 143"
[ ! -s "$work/arm64/stderr" ] || { cat "$work/arm64/stderr" >&2; fail "arm64: unexpected diagnostics"; }
echo "ok: the arm64 image, unpacked, serves under qemu-aarch64-static over IPv4 and IPv6 with mime.types' types, and SIGTERM ends it"

# 5. Debian's Docker Engine, from the same archive.
bash "$top/deploy/container/docker.sh" "$archive"

echo "deploy/container/test.sh passed in $((SECONDS - start)) s"
