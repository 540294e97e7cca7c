#!/usr/bin/env bash
# Builds the Debian package into build/package/ with debhelper and checks it
# with lintian and by what it holds. For the build machine's architecture it
# also verifies the systemd unit and, as root, tests the package installed and
# removed again (scripts/package-test.sh).
#
#   scripts/package.sh [ARCH]   ARCH: a Debian architecture, by default the
#                               build machine's; another one (arm64) is
#                               cross-built with Debian's cross toolchain.
#
# Each architecture's package stands beside the others' in build/package/;
# its work tree, log and unpacked files are in build/package/ARCH/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" dpkg-dev debhelper g++ cmake ninja-build lintian file \
  systemd curl iproute2 util-linux strace
build_arch=$(dpkg --print-architecture)
arch=${1:-$build_arch}
cross=()
if [ "$arch" != "$build_arch" ]; then
  # Debian's cross compiler and the target's run-time libraries, which
  # dpkg-shlibdeps reads the package's dependencies from.
  "$top/scripts/install-deps.sh" "crossbuild-essential-$arch" "libstdc++6:$arch"
  cross=(-a"$arch" -Pcross)
fi
# What `file` calls each architecture's machine.
case $arch in
amd64) machine="x86-64" ;;
arm64) machine="ARM aarch64" ;;
*) machine= ;;
esac

version=$(sed -n 's/^project(site_server VERSION \([0-9][0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
out="$top/build/package"
work="$out/$arch"
src="$work/site-server-$version"
rm -rf "$work" "$out"/site-server_*_"$arch".*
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

(cd "$src" && dpkg-buildpackage "${cross[@]}" -b -us -uc -j"$(nproc)") > "$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
# The .changes names the .buildinfo and the .deb, so the three move together.
mv "$work"/site-server_"$version"_"$arch".{deb,changes,buildinfo} "$out/"
deb="$out/site-server_${version}_$arch.deb"
echo "built $deb"

# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --display-info "$out/site-server_${version}_$arch.changes" | tee "$work/lintian.txt"

dpkg-deb -x "$deb" "$work/root"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
  { echo "$deb says Architecture: $(dpkg-deb -f "$deb" Architecture), not $arch" >&2; exit 1; }
kind=$(file -b "$work/root/usr/bin/site-server")
[ -z "$machine" ] || [[ $kind == "ELF 64-bit LSB "*", $machine,"* ]] ||
  { echo "usr/bin/site-server is not a $machine ELF: $kind" >&2; exit 1; }
echo "Architecture: $arch; usr/bin/site-server: $kind"

if [ "$arch" != "$build_arch" ]; then
  # The unit is the same file in every package; its check and the installed
  # test run the server, which is not for this machine (scripts/arm64.sh runs
  # the arm64 one under qemu).
  echo "unit check and package-test.sh skipped for $arch: they run the binary natively on $build_arch" >&2
  exit 0
fi

# The unit is checked as the package installs it.
bash "$top/deploy/systemd/check.sh" "$work/root"

if [ "$(id -u)" -eq 0 ]; then
  bash "$top/scripts/package-test.sh" "$deb"
else
  echo "package-test.sh skipped: installing the package needs root" >&2
fi
