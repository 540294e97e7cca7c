#!/usr/bin/env bash
# Builds the Debian package into build/package/ with debhelper, checks it with
# lintian, verifies the systemd unit, and, as root, tests the package installed
# and removed again (scripts/package-test.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" dpkg-dev debhelper g++ cmake ninja-build lintian \
  systemd curl iproute2 util-linux strace

version=$(sed -n 's/^project(site_server VERSION \([0-9][0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
out="$top/build/package"
src="$out/site-server-$version"
rm -rf "$out"
mkdir -p "$src"

# The tree as it is in the working copy, without build output.
tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude=./bench/out -cf - . |
  tar -C "$src" -xf -
cp -r "$top/deploy/debian" "$src/debian"
# The changelog only carries the version; CMakeLists.txt is where it is set.
date=$(git -C "$top" log -1 --format=%aD 2>/dev/null || date -R)
cat > "$src/debian/changelog" <<CHANGES
site-server ($version) unstable; urgency=medium

  * Release $version.

 -- $(sed -n 's/^Maintainer: //p' "$src/debian/control")  $date
CHANGES

(cd "$src" && dpkg-buildpackage -b -us -uc -j"$(nproc)") > "$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
deb=$(ls "$out"/site-server_"$version"_*.deb)
echo "built $deb"

# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --display-info "$out"/site-server_"$version"_*.changes | tee "$out/lintian.txt"

# The unit is checked as the package installs it.
dpkg-deb -x "$deb" "$out/root"
bash "$top/deploy/systemd/check.sh" "$out/root"

if [ "$(id -u)" -eq 0 ]; then
  bash "$top/scripts/package-test.sh" "$deb"
else
  echo "package-test.sh skipped: installing the package needs root" >&2
fi
