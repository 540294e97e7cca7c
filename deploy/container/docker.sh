#!/usr/bin/env bash
# Loads the image archive into Debian's own Docker Engine (the docker.io
# package, 20.10 on Debian 12, whose classic image store reads the archive's
# manifest.json) and runs the README's `docker run` line as written, against a
# ./dist. Run by deploy/container/test.sh after the podman tests; needs root.
#
#   deploy/container/docker.sh ARCHIVE
#
# The daemon runs in private network, mount and PID namespaces of its own,
# with its data root, exec root, pidfile, socket and configuration on a tmpfs
# that exists only in that mount namespace (and a tmpfs over /run and
# /etc/docker there, where it would leave its plugins folder and key), with no
# iptables rules and no IP forwarding. `-p 3000:3000` needs a network for the
# container: the daemon makes its bridge inside its own network namespace, on
# the link-local 169.254.213.0/24 (no private-range address), and its
# userland proxy listens on port 3000 of that namespace. The test reaches the
# container only there (127.0.0.1:3000, through the proxy) and inside the
# container's own namespace. It checks the answer, the uid 10001, the
# read-only volume and that SIGTERM to `docker run` ends it at once; then it
# stops the daemon by its PID, the namespaces end, and the cgroup folders the
# daemon made are removed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
archive=$(realpath "$1")
source "$top/scripts/cannot-run.sh"
fail() { echo "FAIL: docker: $*" >&2; exit 1; }
# Named after the PID outside, which is unique on the host.
cgroup=site-server-test-docker-${SITE_DOCKER_OUTSIDE:-$$}

if [ -z "${SITE_DOCKER_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || cannot_run deploy/container/docker.sh "the daemon's namespaces need root"
  "$top/scripts/install-deps.sh" docker.io curl util-linux procps iproute2
  status=0
  SITE_DOCKER_INSIDE=1 SITE_DOCKER_OUTSIDE=$$ unshare --net --mount --propagation private \
    --pid --fork --kill-child --mount-proc bash "$0" "$archive" || status=$?
  # The daemon's parent cgroup, in each hierarchy (v1) or the one (v2); runc
  # removed the containers' own ones beneath it.
  for dir in /sys/fs/cgroup/"$cgroup" /sys/fs/cgroup/*/"$cgroup"; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} \;
  done
  left=$(ls -d /sys/fs/cgroup/"$cgroup" /sys/fs/cgroup/*/"$cgroup" 2>/dev/null || true)
  [ -z "$left" ] || fail "cgroup folders left: $left"
  exit "$status"
fi

# From here on: PID 1 of a private PID namespace, in private network and
# mount namespaces.
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
[ ! -d /etc/docker ] || mount -t tmpfs -o mode=0755 tmpfs /etc/docker
state=/run/site-server-docker
mkdir -p "$state"
# Only these options, whatever the host's /etc/docker/daemon.json says.
echo '{}' > "$state/daemon.json"
socket="unix://$state/docker.sock"
# Debian's client, not another one that PATH may find first.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST=$socket
docker=/usr/bin/docker
dockerd=/usr/sbin/dockerd
"$dockerd" --config-file "$state/daemon.json" --data-root "$state/data" --exec-root "$state/exec" \
  --pidfile "$state/dockerd.pid" -H "$socket" --cgroup-parent "/$cgroup" \
  --bip 169.254.213.1/24 --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
  > "$state/dockerd.log" 2>&1 &
dockerd_pid=$!
client_pid=
stop() {
  set +e
  [ -z "$client_pid" ] || { kill -KILL "$client_pid"; wait "$client_pid"; } 2>/dev/null
  "$docker" ps -aq | xargs -r "$docker" rm --force >/dev/null 2>&1
  # The daemon stops its containerd and ends; bounded, then killed.
  kill -TERM "$dockerd_pid" 2>/dev/null
  for _ in $(seq 150); do kill -0 "$dockerd_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$dockerd_pid" 2>/dev/null
  wait "$dockerd_pid" 2>/dev/null
}
trap stop EXIT
for _ in $(seq 150); do "$docker" version >/dev/null 2>&1 && break; sleep 0.2; done
"$docker" version >/dev/null 2>&1 || { tail -n 20 "$state/dockerd.log" >&2; fail "dockerd did not start"; }
engine=$("$docker" version --format '{{.Server.Version}}')
echo "docker: Debian's dockerd $engine, in namespaces of its own"

version=$("$top/scripts/version.sh")
image=localhost/site-server:$version
loaded=$("$docker" load --input "$archive")
grep -qx "Loaded image: $image" <<<"$loaded" || fail "$archive does not load as $image: $loaded"
arch=$("$docker" image inspect --format '{{.Os}}/{{.Architecture}} {{.Config.User}}' "$image")
[ "$arch" = "linux/$(dpkg --print-architecture) 10001:10001" ] || fail "$image is $arch"
echo "ok: docker $engine loaded $archive: $(echo $loaded)"

# The README's line, as written there.
line=$(sed -n 's/^    \(docker run --rm -p 3000:3000 .*\)$/\1/p' "$top/README.md")
[ "$(wc -l <<<"$line")" = 1 ] && [ -n "$line" ] || fail "README.md has no one 'docker run --rm -p 3000:3000' line"
[[ $line == *" $image" ]] || fail "README.md's line runs another image than $image: $line"
work=$state/folder
mkdir -p "$work/dist/docs"
printf 'from docker\n' > "$work/dist/index.html"
printf 'fake document\n' > "$work/dist/docs/report.odt"
chmod -R a+rX "$work"
cd "$work"
bash -c "exec $line" > "$state/run.log" 2>&1 &
client_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/ && break
  kill -0 "$client_pid" 2>/dev/null || { cat "$state/run.log" >&2; fail "'$line' ended"; }
  sleep 0.1
done
for address in 127.0.0.1 '[::1]'; do
  body=$(curl -sS --globoff --max-time 5 "http://$address:3000/") || fail "no answer on $address:3000"
  [ "$body" = "from docker" ] || fail "$address:3000 / gave '$body'"
done
want=$(awk '!/^#/ { for (i = 2; i <= NF; i++) if ($i == "odt") print $1 }' /etc/mime.types)
got=$(curl -sS --max-time 5 -o /dev/null -w '%{content_type}' http://127.0.0.1:3000/docs/report.odt)
[ "$got" = "$want" ] || fail "/docs/report.odt is '$got', mime.types says '$want'"
echo "ok: '$line' serves ./dist on port 3000 of the daemon's namespace, over IPv4 and IPv6"

container=$("$docker" ps -q)
[ "$(wc -w <<<"$container")" = 1 ] || fail "containers running: $container"
init=$("$docker" inspect --format '{{.State.Pid}}' "$container")
pid=$(pgrep -P "$init" -x site-server) || fail "no server under the init $init"
body=$(nsenter -t "$pid" -n curl -sS --max-time 5 http://127.0.0.1:3000/) || fail "no answer in the container's namespace"
[ "$body" = "from docker" ] || fail "the container's 127.0.0.1:3000 / gave '$body'"
read -r _ uids < <(grep '^Uid:' "/proc/$pid/status")
[ "$(echo $uids)" = "10001 10001 10001 10001" ] || fail "uids are $uids"
read -r _ gids < <(grep '^Gid:' "/proc/$pid/status")
[ "$(echo $gids)" = "10001 10001 10001 10001" ] || fail "gids are $gids"
# The volume's mount is read-only: even root cannot write there.
options=$(awk '$5 == "/srv/site/dist" { print $6 }' "/proc/$pid/mountinfo")
[[ ,$options, == *,ro,* ]] || fail "/srv/site/dist is mounted '$options'"
if nsenter -t "$pid" -m touch /srv/site/dist/probe 2>/dev/null; then fail "the volume is writable"; fi
[ ! -e "$work/dist/probe" ] || fail "a file appeared in ./dist"
echo "ok: the server runs as uid and gid 10001 with ./dist read-only at /srv/site/dist"

# SIGTERM to `docker run` (what a stop of its terminal sends) reaches the
# container's init and the server: it ends at once, with the signal's status,
# and --rm removes the container.
before=$EPOCHREALTIME
kill -TERM "$client_pid"
code=0
for _ in $(seq 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.02; done
wait "$client_pid" || code=$?
ms=$(( (${EPOCHREALTIME/[.,]/} - ${before/[.,]/}) / 1000 ))
client_pid=
[ "$code" = 143 ] || { cat "$state/run.log" >&2; fail "docker run ended with $code after SIGTERM, not 143"; }
[ "$ms" -lt 2000 ] || fail "docker run ended $ms ms after SIGTERM"
for _ in $(seq 50); do [ -z "$("$docker" ps -aq)" ] && break; sleep 0.1; done
[ -z "$("$docker" ps -aq)" ] || fail "--rm left $("$docker" ps -aq)"
echo "ok: SIGTERM to docker run ended it in $ms ms with status 143, and --rm removed the container"
"$docker" rmi "$image" "$image-arm64" >/dev/null
echo "ok: docker $engine: everything of it was in its own namespaces and tmpfs"
