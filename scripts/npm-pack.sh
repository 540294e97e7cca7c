#!/usr/bin/env bash
# Makes the npm package: the static servers for linux x64 and arm64
# (scripts/static-binary.sh) with the launcher, README and package.json
# template of deploy/npm/, packed as build/npm/site-server-VERSION.tgz.
# Prints the tarball's path. Nothing is published.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# A machine may have Node.js from elsewhere than Debian; only a missing command is installed.
command -v node >/dev/null || "$top/scripts/install-deps.sh" nodejs >&2
command -v npm >/dev/null || "$top/scripts/install-deps.sh" npm >&2

version=$("$top/scripts/version.sh")
amd64=$(nice -n 10 bash "$top/scripts/static-binary.sh" amd64)
arm64=$(nice -n 10 bash "$top/scripts/static-binary.sh" arm64)

out="$top/build/npm"
pkg="$out/package"
rm -rf "$out"
mkdir -p "$pkg"
sed "s/@VERSION@/$version/" "$top/deploy/npm/package.json.in" > "$pkg/package.json"
# npm keeps a file's mode in the tarball: not the umask's.
chmod 0644 "$pkg/package.json"
install -m 0644 "$top/deploy/npm/README.md" "$top/LICENSE" "$pkg/"
install -D -m 0755 "$top/deploy/npm/bin/site-server.js" "$pkg/bin/site-server.js"
# Folders named by process.platform and process.arch, as the launcher looks them up.
install -D -m 0755 "$amd64" "$pkg/binaries/linux-x64/site-server"
install -D -m 0755 "$arm64" "$pkg/binaries/linux-arm64/site-server"

(cd "$pkg" && npm pack --offline --ignore-scripts --pack-destination "$out" \
  --no-update-notifier --loglevel=warn) >/dev/null
tarball="$out/site-server-$version.tgz"
[ -f "$tarball" ] || { echo "npm pack made no $tarball" >&2; exit 1; }
echo "$tarball"
