#!/usr/bin/env bash
# Tests the Debian package installed, without systemd: the installed binary,
# started as an unprivileged user in /srv/site the way the unit starts it,
# serves the placeholder page; an existing /srv/site/dist is never touched;
# removal and purge leave nothing behind. Needs root. It runs in private mount
# and network namespaces: /srv is a scratch tmpfs, so the host's /srv and its
# port 3000 are never touched.
# Usage: scripts/package-test.sh build/package/site-server_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
if [ -z "${SITE_PACKAGE_TEST_INSIDE:-}" ]; then
  exec env SITE_PACKAGE_TEST_INSIDE=1 unshare --mount --net --propagation private bash "$0" "$deb"
fi

package_state() { dpkg-query -W -f='${db:Status-Status}' site-server 2>/dev/null || true; }
if [ -n "$(package_state)" ] && [ "$(package_state)" != not-installed ]; then
  echo "site-server is already on this machine ($(package_state)); not testing over it" >&2
  exit 1
fi
mount -t tmpfs -o mode=0755 site-test /srv
ip link set lo up
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -n "$(package_state)" ] && [ "$(package_state)" != not-installed ]; then
    apt-get purge -y -qq site-server >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
install_package() { apt-get install -y -qq "$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "install"; }; }
remove_package() { apt-get "$1" -y -qq site-server > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "$1"; }; }

# Everything a package can leave on disk, apart from the package manager's own records.
snapshot() {
  find /etc /usr /srv /var/lib -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf \) -prune -o \
    -printf '%y %m %u %p\n' | sort
}
same_as_before() {
  snapshot > "$work/after"
  diff "$work/before" "$work/after" > "$work/diff" || { cat "$work/diff" >&2; fail "$1 left something behind"; }
}

# A user id no account has, from the range systemd hands out for DynamicUser=yes.
uid=61999
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done

serves_placeholder() {
  (cd /srv/site && exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all /usr/bin/site-server) 2> "$work/stderr" &
  server=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.1; done
  curl -sf -o "$work/page" http://127.0.0.1:3000/ || fail "no answer on port 3000"
  cmp -s "$work/page" /usr/share/site-server/index.html || fail "the page served is not the placeholder"
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$server/status")" = "$uid" ] || fail "not running as uid $uid"
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  [ ! -s "$work/stderr" ] || { cat "$work/stderr" >&2; fail "unexpected diagnostics"; }
}

snapshot > "$work/before"

echo "fresh install: creates the placeholder, serves it, removal takes it away"
install_package
[ -f /srv/site/dist/index.html ] || fail "no placeholder page"
cmp -s /srv/site/dist/index.html /usr/share/site-server/index.html || fail "placeholder differs"
serves_placeholder
remove_package remove
same_as_before remove
install_package
remove_package purge
same_as_before purge

echo "existing tree: left exactly as it was, through install, remove and purge"
mkdir -p /srv/site/dist/docs
printf 'the operator'\''s page\n' > /srv/site/dist/index.html
printf 'notes\n' > /srv/site/dist/docs/notes.txt
snapshot > "$work/before"
install_package
diff <(find /srv -printf '%y %m %u %p\n' | sort) <(grep ' /srv' "$work/before") >/dev/null ||
  fail "install changed the existing tree"
cmp -s /srv/site/dist/index.html <(printf 'the operator'\''s page\n') || fail "install changed index.html"
remove_package remove
same_as_before remove
install_package
remove_package purge
same_as_before purge
rm -rf /srv/site

echo "placeholder changed by the operator: it is theirs now and stays after purge"
snapshot > "$work/before"
install_package
printf 'my site\n' > /srv/site/dist/index.html
remove_package purge
[ "$(cat /srv/site/dist/index.html)" = "my site" ] || fail "purge took the operator's page"
rm -rf /srv/site
same_as_before "purge after an edit"

echo "package test: ok"
