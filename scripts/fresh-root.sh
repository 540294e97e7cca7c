#!/usr/bin/env bash
# Checks the README's two commands where a new user stands: on a freshly made
# Debian 12 root file system (mmdebstrap --variant=apt bookworm, plus git,
# ca-certificates and sudo, nothing else), with the committed tree cloned into
# it. In that root, as root:
#   1. the serve command of the README, run in the clone with a small ./dist,
#      inside a private network namespace whose only way out is a proxy to
#      Debian's registry (for the packages it installs): it must answer on
#      127.0.0.1 and [::1] port 3000, and is stopped by its PID;
#   2. the test command of the README: every test must pass;
#   3. scripts/package.sh, then an install of the package it built.
# Both commands are read from the README, between its "serve command" and
# "test command" markers, so the two cannot drift apart.
#
#   scripts/fresh-root.sh [--empty-cache] [--subnet 10.213.N.0]
#
# The serve step's namespace reaches the proxy over a /30 of 10.213.0.0/16:
# the first one that no address or route of this host overlaps (picked under
# a lock, so that runs started together take different ones), or the one
# given with --subnet.
#
# Needs root. Everything runs in private mount and PID namespaces, so every
# mount and process it makes ends with it (and is ended explicitly before).
# The root's downloaded packages are kept in build/fresh-root/apt-archives for
# the next run; --empty-cache starts without them. Prints each step's time.
set -euo pipefail
# Read whole before any of it runs, so that an edit during a run changes nothing.
{
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/build/fresh-root"
cache="$work/apt-archives"
rootfs="$work/root"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-root.sh: needs root (mmdebstrap, chroot, namespaces)" >&2
  exit 2
fi

step_prefix=fresh-root
source "$top/scripts/timing.sh"

# The indented command lines between "<!-- NAME command -->" and "<!-- end -->".
readme_command() {
  local text
  text=$(awk -v start="<!-- $1 command -->" '
    $0 == start { inside = 1; next }
    inside && $0 == "<!-- end -->" { exit }
    inside && /^    / { sub(/^    /, ""); print }
  ' "$top/README.md")
  [ -n "$text" ] || { echo "fresh-root: no $1 command in README.md" >&2; return 1; }
  echo "$text"
}

if [ -z "${SITE_FRESH_ROOT_INSIDE:-}" ]; then
  usage="usage: scripts/fresh-root.sh [--empty-cache] [--subnet 10.213.N.0]"
  subnet=
  while [ $# -gt 0 ]; do
    case $1 in
    --empty-cache) rm -rf "$cache" ;;
    --subnet)
      [[ ${2:-} =~ ^10\.213\.([0-9]{1,3})\.0$ ]] && [ "${BASH_REMATCH[1]}" -le 255 ] ||
        { echo "$usage (a /30 at 10.213.N.0)" >&2; exit 2; }
      subnet=$2; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
  done
  "$top/scripts/install-deps.sh" mmdebstrap git python3 curl iproute2 util-linux
  # The root of an earlier run; its mounts were in namespaces that are gone.
  rm -rf "$rootfs"
  mkdir -p "$work" "$cache"
  # A free /30: one that no address or route of this host overlaps and whose
  # lock file no other run holds. The lock is held (by this descriptor, which
  # the run inherits) until the run ends, so two runs never take the same one.
  taken=$( { ip -4 -o addr show; ip -4 route show table all; } 2>/dev/null)
  mkdir -p /run/lock
  for n in $( [ -n "$subnet" ] && echo "${subnet#10.213.}" | cut -d. -f1 || seq 0 255); do
    if [ -z "$subnet" ] && grep -q "10\.213\.$n\.[0-3][/ ]" <<<"$taken"; then continue; fi
    exec {lock}>"/run/lock/site-server-fresh-root-10.213.$n.lock"
    if flock -n "$lock"; then subnet=10.213.$n.0; break; fi
    exec {lock}>&-
    [ -z "$subnet" ] || { echo "fresh-root: another run uses $subnet" >&2; exit 1; }
  done
  [ -n "$subnet" ] && [ -n "${lock:-}" ] ||
    { echo "fresh-root: no free /30 in 10.213.0.0/16; give one with --subnet" >&2; exit 1; }
  echo "fresh-root: the serve step's namespace uses $subnet/30"
  status=0
  SITE_FRESH_ROOT_INSIDE=$$ SITE_FRESH_ROOT_SUBNET=$subnet unshare --mount --propagation private --pid --fork --mount-proc bash "$0" ||
    status=$?
  rm -rf "$rootfs"
  exit "$status"
fi

# From here on: PID 1 of a private PID namespace, in a private mount namespace.
started=$EPOCHREALTIME
serve_command=$(readme_command serve)
test_command=$(readme_command test)
commit=$(git -C "$top" rev-parse HEAD)
clone=/root/site-server
# The /30 chosen outside: this side's address and the namespace's.
prefix=${SITE_FRESH_ROOT_SUBNET%.0}
near=$prefix.1 far=$prefix.2
# Named after the PID outside, which is unique on the host (here it is 1).
netns=fresh-root-$SITE_FRESH_ROOT_INSIDE
outside=fr$SITE_FRESH_ROOT_INSIDE
proxy_pid=
server_pid=
cleanup() {
  set +e
  [ -z "$server_pid" ] || { kill "$server_pid"; wait "$server_pid"; } 2>/dev/null
  [ -z "$proxy_pid" ] || { kill "$proxy_pid"; wait "$proxy_pid"; } 2>/dev/null
  ip netns delete "$netns" 2>/dev/null
  for mount in var/cache/apt/archives dev/pts dev sys proc; do
    mountpoint -q "$rootfs/$mount" && umount -l "$rootfs/$mount"
  done
  mountpoint -q "$rootfs" && umount -l "$rootfs"
}
trap cleanup EXIT
trap 'echo "fresh-root: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

make_root() {
  # The cache is the root's package directory while mmdebstrap works: it
  # takes the packages of earlier runs from there and leaves those it
  # downloads (it would copy them in and out with sync-in and sync-out).
  mmdebstrap --variant=apt --include=git,ca-certificates,sudo \
    --skip=essential/unlink \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="mount --bind $cache \"\$1\"/var/cache/apt/archives" \
    --customize-hook='umount "$1"/var/cache/apt/archives' \
    bookworm "$rootfs" >"$work/mmdebstrap.log" 2>&1 || { tail -n 30 "$work/mmdebstrap.log" >&2; return 1; }
  # What the root holds, for the record.
  chroot "$rootfs" dpkg-query -W -f='${Package}\n' >"$work/packages.txt"
  echo "fresh-root: $(wc -l <"$work/packages.txt") packages in the root"
}

mount_root() {
  # The root a system boots has its / as a mount point, which unshare's
  # --propagation needs (the package test uses it).
  mount --bind "$rootfs" "$rootfs"
  mount -t proc proc "$rootfs/proc"
  mount -t sysfs sysfs "$rootfs/sys"
  mount --rbind /dev "$rootfs/dev"
  mount --make-rslave "$rootfs/dev"
  # apt keeps what it downloads: the next run needs not fetch it again.
  mount --bind "$cache" "$rootfs/var/cache/apt/archives"
}

clone_tree() {
  git clone --quiet --no-checkout "$top" "$rootfs$clone"
  git -C "$rootfs$clone" checkout --quiet --detach "$commit"
  echo "fresh-root: cloned $commit"
}

# A new user's shell: a clean environment, as root, in the clone.
in_root() {
  chroot "$rootfs" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd $clone && $1"
}

# The serve command in a network namespace of its own: loopback, and a veth
# pair to a proxy on this side that reaches Debian's registry only.
serve() {
  mkdir -p "$rootfs$clone/dist/docs"
  printf '<h1>fresh root</h1>\n' >"$rootfs$clone/dist/index.html"
  printf 'notes\n' >"$rootfs$clone/dist/docs/notes.txt"
  ip netns add "$netns"
  ip -n "$netns" link set lo up
  ip link add "$outside" type veth peer name inside netns "$netns"
  ip addr add "$near/30" dev "$outside"
  ip link set "$outside" up
  ip -n "$netns" addr add "$far/30" dev inside
  ip -n "$netns" link set inside up
  local hosts
  hosts=$(find "$rootfs/etc/apt" -name '*.list' -o -name '*.sources' | xargs -r sed -n \
    's|^URIs: http://\([^/ ]*\).*|\1|p;s|^deb [^h]*http://\([^/ ]*\).*|\1|p' | sort -u)
  [ -n "$hosts" ] || { echo "fresh-root: no http source in the root's apt sources" >&2; return 1; }
  echo "fresh-root: the proxy reaches only $(echo $hosts)"
  python3 "$top/scripts/apt-proxy.py" "$near" 3142 $hosts &
  proxy_pid=$!
  for _ in $(seq 100); do
    ip netns exec "$netns" curl -s -o /dev/null --max-time 1 http://$near:3142/ && break
    sleep 0.1
  done
  local log="$work/serve.log"
  # Each program execs the next, so the PID is the server's in the end.
  ip netns exec "$netns" chroot "$rootfs" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin http_proxy=http://$near:3142/ \
    /bin/bash -c "cd $clone && exec $serve_command" >"$log" 2>&1 &
  server_pid=$!
  # Bounded: the command first installs its packages and builds the server.
  local ready=
  for _ in $(seq 9000); do
    kill -0 "$server_pid" 2>/dev/null || break
    if ip netns exec "$netns" curl -s -o /dev/null --max-time 1 http://127.0.0.1:3000/; then ready=1; break; fi
    sleep 0.2
  done
  [ -n "$ready" ] || { tail -n 30 "$log" >&2; echo "fresh-root: the serve command never answered" >&2; return 1; }
  local address body
  for address in 127.0.0.1 '[::1]'; do
    body=$(ip netns exec "$netns" curl -sSf --globoff --max-time 5 "http://$address:3000/") ||
      { echo "fresh-root: no answer on $address" >&2; return 1; }
    [ "$body" = "<h1>fresh root</h1>" ] || { echo "fresh-root: $address / gave '$body'" >&2; return 1; }
    body=$(ip netns exec "$netns" curl -sSf --globoff --max-time 5 "http://$address:3000/docs/notes.txt")
    [ "$body" = notes ] || { echo "fresh-root: $address /docs/notes.txt gave '$body'" >&2; return 1; }
  done
  [ "$(readlink "/proc/$server_pid/exe")" = "$rootfs$clone/build/release/site-server" ] ||
    { echo "fresh-root: PID $server_pid is $(readlink "/proc/$server_pid/exe"), not the server" >&2; return 1; }
  grep -E '^(serve.sh:|installing:)' "$log" | sed 's/^/  /'
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
  ip netns delete "$netns"
  echo "fresh-root: '$serve_command' served ./dist on 127.0.0.1 and [::1] port 3000 and stopped by its PID"
}

run_tests() {
  local log="$work/test.log" status=0
  in_root "nice -n 10 $test_command" >"$log" 2>&1 || status=$?
  grep -E 'tests passed|tests failed|\(Failed\)|\(Skipped\)|installing:' "$log" | sed 's/^/  /'
  [ "$status" -eq 0 ] || { tail -n 60 "$log" >&2; echo "fresh-root: '$test_command' failed" >&2; return 1; }
  grep -q '^100% tests passed' "$log" || { echo "fresh-root: not every test passed" >&2; return 1; }
}

package() {
  local log="$work/package.log" status=0
  in_root "nice -n 10 scripts/package.sh" >"$log" 2>&1 || status=$?
  grep -E '^(built|installing:|package test)' "$log" | sed 's/^/  /'
  [ "$status" -eq 0 ] || { tail -n 60 "$log" >&2; echo "fresh-root: scripts/package.sh failed" >&2; return 1; }
}

install_package() {
  local log="$work/install.log"
  in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./build/package/site-server_*_amd64.deb" \
    >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
  in_root "dpkg-query -W -f='\${Package} \${Version} \${db:Status-Status}\n' site-server media-types" | sed 's/^/  /'
  in_root "test -x /usr/bin/site-server && test -f /lib/systemd/system/site-server.service"
}

step "make the root (mmdebstrap --variant=apt bookworm + git, ca-certificates, sudo)" make_root
step "mount /proc, /sys, /dev and the package cache in the root" mount_root
step "clone the committed tree" clone_tree
step "serve command: $serve_command" serve
step "test command: $test_command" run_tests
step "scripts/package.sh" package
step "install the package" install_package
echo "fresh-root: all: $(since "$started")"
exit
}
