#!/usr/bin/env bash
# Tests the npm package from its tarball as a user installs it: installed
# globally into a scratch prefix and into a project, started with npx and as
# the installed command in a folder with a dist, fetched over IPv4 and IPv6
# loopback, stopped, and uninstalled again. Also: the exit status and signals
# pass through the launcher, the arm64 server is the one picked on arm64 (run
# under qemu), and any other system gets a message naming the builds there are.
# Everything runs in a private network namespace, so npm can reach no registry
# and the host's port 3000 is never touched. Needs root.
# Usage: deploy/npm/test.sh [build/npm/site-server-VERSION.tgz]   (default: scripts/npm-pack.sh makes it)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${SITE_NPM_TEST_INSIDE:-}" ]; then
  source "$top/scripts/cannot-run.sh"
  [ "$(id -u)" -eq 0 ] || cannot_run deploy/npm/test.sh "a private network namespace needs root"
  "$top/scripts/install-deps.sh" curl iproute2 util-linux qemu-user-static
  tarball=$(realpath "${1:-$(bash "$top/scripts/npm-pack.sh")}")
  exec env SITE_NPM_TEST_INSIDE=1 unshare --net bash "$0" "$tarball"
fi

tarball=$1
ip link set lo up
work=$(mktemp -d)
# The process listening on port 3000 in this namespace, if any.
port_holder() { ss -Hltnp 'sport = :3000' | sed -n 's/.*pid=\([0-9]*\),.*/\1/p' | head -n 1; }
started=()
cleanup() {
  for pid in "${started[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  # A server whose launcher failed to stop it.
  local server
  server=$(port_holder)
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); echo "  ok: $*"; }

# npm with a scratch cache and no user configuration; offline, and the
# namespace has no route out anyway.
export npm_config_cache="$work/cache" npm_config_userconfig="$work/npmrc" npm_config_offline=true \
  npm_config_update_notifier=false npm_config_audit=false npm_config_fund=false npm_config_loglevel=warn
: > "$work/npmrc"
prefix="$work/prefix"
package="$prefix/lib/node_modules/site-server"

# A project folder with a small built site.
site="$work/project"
mkdir -p "$site/dist/assets"
printf '<!doctype html><title>preview</title><script src="assets/app.js"></script>\n' > "$site/dist/index.html"
printf 'console.log("built");\n' > "$site/dist/assets/app.js"
head -c 200000 /dev/urandom > "$site/dist/assets/logo.bin"

wait_for_server() {
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && return 0; sleep 0.1; done
  fail "$1: nothing answers on port 3000"
}
# A process has ended when it is gone or a zombie.
ended() { [ ! -e "/proc/$1" ] || [ "$(ps -o stat= -p "$1")" = Z ]; }
wait_until_ended() {
  for _ in $(seq 50); do ended "$1" && return 0; sleep 0.1; done
  fail "$2: process $1 still running 5 s after it was stopped"
}
# Waits at most 5 s for a child of this shell to end; sets status to how it ended.
stopped() {
  wait_until_ended "$1" "$2"
  status=0
  wait "$1" || status=$?
}
serves_site() {
  local url path file
  for url in http://127.0.0.1:3000 'http://[::1]:3000'; do
    for path in / /assets/app.js /assets/logo.bin; do
      curl -sf -o "$work/body" "$url$path" || fail "$1: GET $url$path"
      file=$site/dist$path
      [ "$path" = / ] && file=$site/dist/index.html
      cmp -s "$work/body" "$file" || fail "$1: $url$path differs from $file"
    done
  done
  ok "$1: serves the project's dist over 127.0.0.1 and [::1]"
}
# Starts COMMAND... in the project folder as its own process group, as a
# terminal starts a foreground job, checks it serves the site, and stops it
# as Ctrl-C does: SIGINT to the group.
serve_and_interrupt() {
  local name=$1; shift
  (cd "$site" && exec setsid "$@") &
  local pid=$!
  started+=("$pid")
  wait_for_server "$name"
  local server
  server=$(port_holder)
  [ -n "$server" ] || fail "$name: no process holds the port"
  serves_site "$name"
  kill -INT -- "-$pid"
  stopped "$pid" "$name"
  wait_until_ended "$server" "$name: its server"
  [ -z "$(port_holder)" ] || fail "$name: port 3000 still held"
  ok "$name: Ctrl-C ends it and its server"
}

echo "the tarball"
tar -tzvf "$tarball" > "$work/listing"
for entry in '-rwxr-xr-x package/bin/site-server.js' '-rwxr-xr-x package/binaries/linux-x64/site-server' \
    '-rwxr-xr-x package/binaries/linux-arm64/site-server' '-rw-r--r-- package/LICENSE' \
    '-rw-r--r-- package/README.md' '-rw-r--r-- package/package.json'; do
  awk '{ print $1, $NF }' "$work/listing" | grep -qxF -- "$entry" || fail "the tarball has no $entry"
done
[ "$(wc -l < "$work/listing")" -eq 6 ] || { cat "$work/listing" >&2; fail "the tarball holds more than the package"; }
tar -xzf "$tarball" -C "$work" package/package.json
node -e '
  const p = require(process.argv[1]);
  const want = { name: "site-server", license: "Apache-2.0", bin: { "site-server": "bin/site-server.js" },
                 os: ["linux"], cpu: ["x64", "arm64"] };
  for (const [key, value] of Object.entries(want))
    if (JSON.stringify(p[key]) !== JSON.stringify(value)) throw new Error(`${key} is ${JSON.stringify(p[key])}`);
  for (const key of ["dependencies", "optionalDependencies", "peerDependencies", "scripts"])
    if (p[key]) throw new Error(`it has ${key}`);
  if (!/^\d+\.\d+\.\d+$/.test(p.version)) throw new Error(`version ${p.version}`);
' "$work/package/package.json" || fail "package.json"
version=$("$top/scripts/version.sh")
grep -q "\"version\": \"$version\"" "$work/package/package.json" || fail "package.json is not version $version"
ok "holds the launcher, both servers, LICENSE and README; Apache-2.0, version $version, no dependencies or scripts"

echo "npm install -g into a scratch prefix"
npm install -g --prefix "$prefix" "$tarball" > "$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; fail "npm install -g"; }
[ -x "$prefix/bin/site-server" ] || fail "no $prefix/bin/site-server"
# The file's machine field (ELF e_machine): 62 is x86-64, 183 is AArch64.
machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
[ "$(machine "$package/binaries/linux-x64/site-server")" = 62 ] || fail "the linux-x64 server is not an x86-64 program"
[ "$(machine "$package/binaries/linux-arm64/site-server")" = 183 ] || fail "the linux-arm64 server is not an AArch64 program"
ok "installed offline: the command in $prefix/bin, each server built for its machine"

# npx finds the command in the global prefix that npm is configured with
# (npx --prefix names a project instead: its node_modules/.bin, tested below).
serve_and_interrupt "npx site-server" env npm_config_prefix="$prefix" npx --no site-server

echo "the installed command"
serve_and_interrupt "site-server" "$prefix/bin/site-server"
# The launcher itself gets the signal, as from a process manager or kill(1).
for signal in TERM INT; do
  (cd "$site" && exec "$prefix/bin/site-server") &
  pid=$!
  started+=("$pid")
  wait_for_server "SIG$signal"
  server=$(port_holder)
  kill -"$signal" "$pid"
  stopped "$pid" "SIG$signal"
  ended "$server" || fail "SIG$signal to the launcher left its server running"
  [ "$status" -eq $((128 + $(kill -l "$signal"))) ] || fail "after SIG$signal the launcher's status is $status"
  ok "SIG$signal to the launcher ends its server, and the launcher ends by SIG$signal"
done
# A second server finds the port taken: its diagnostic and status come through.
(cd "$site" && exec "$prefix/bin/site-server") &
pid=$!
started+=("$pid")
wait_for_server "first server"
status=0
(cd "$site" && timeout 10 "$prefix/bin/site-server") 2> "$work/second" || status=$?
[ "$status" -eq 1 ] || fail "with the port taken the status is $status, not 1"
grep -q 'failed to start server' "$work/second" || { cat "$work/second" >&2; fail "no diagnostic on standard error"; }
kill "$pid"
stopped "$pid" "first server"
ok "with the port taken: the server's line on standard error and its status 1"

echo "other machines"
# Test only: loaded before the launcher, this makes it believe it runs on
# FAKE_PLATFORM and FAKE_ARCH, and starts an AArch64 server under qemu, as
# this host cannot run one itself.
cat > "$work/machine.js" <<'EOF'
Object.defineProperty(process, 'platform', { value: process.env.FAKE_PLATFORM });
Object.defineProperty(process, 'arch', { value: process.env.FAKE_ARCH });
const child_process = require('child_process');
const spawn = child_process.spawn;
child_process.spawn = (file, args, options) => spawn('qemu-aarch64-static', [file, ...args], options);
EOF
launcher="$package/bin/site-server.js"
serve_and_interrupt "linux arm64, under qemu" env FAKE_PLATFORM=linux FAKE_ARCH=arm64 \
  node --require "$work/machine.js" "$launcher"
for machine in "darwin arm64" "darwin x64" "win32 x64" "linux ia32" "linux riscv64" "freebsd x64"; do
  status=0
  (cd "$site" && env FAKE_PLATFORM="${machine% *}" FAKE_ARCH="${machine#* }" \
    timeout 10 node --require "$work/machine.js" "$launcher") > "$work/out" 2>&1 || status=$?
  expected="site-server: no build for $machine; this package has builds for linux x64 and linux arm64 only"
  [ "$status" -eq 1 ] && [ "$(cat "$work/out")" = "$expected" ] ||
    { cat "$work/out" >&2; fail "$machine: status $status"; }
  [ -z "$(port_holder)" ] || fail "$machine: something listens on port 3000"
done
ok "darwin, win32, freebsd, linux ia32 and riscv64: status 1 and a message naming linux x64 and arm64"

echo "npm install into a project, as a development dependency"
(cd "$site" && npm install --prefix "$site" --save-dev "$tarball") > "$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; fail "npm install --save-dev"; }
serve_and_interrupt "npx --prefix <project>" npx --prefix "$site" --no site-server

echo "npm uninstall -g"
npm uninstall -g --prefix "$prefix" site-server > "$work/npm.log" 2>&1 || { cat "$work/npm.log" >&2; fail "npm uninstall -g"; }
[ ! -e "$prefix/bin/site-server" ] && [ ! -L "$prefix/bin/site-server" ] || fail "$prefix/bin/site-server is still there"
[ ! -e "$package" ] || fail "$package is still there"
status=0
# Offline, npx cannot look the name up in the registry instead, and says so.
(cd "$work" && env npm_config_prefix="$prefix" timeout 30 npx --no site-server) > "$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/out" >&2; fail "npx site-server after the uninstall: status $status, not 1"; }
[ -z "$(port_holder)" ] || fail "something listens on port 3000 after the uninstall"
ok "the command and the package are gone; npx no longer finds it"

echo "npm package: $passed passed, 0 failed"
