#!/usr/bin/env bash
# Builds the Debian package into build/package/ with debhelper, checks it
# with lintian and by what it holds, and verifies the systemd unit. For the
# build machine's architecture it also, as root, tests the package installed
# and removed again (scripts/package-test.sh).
#
#   scripts/package.sh [ARCH]   ARCH: a Debian architecture, by default the
#                               build machine's; another one (arm64, armhf)
#                               is cross-built with Debian's cross toolchain.
#   scripts/package.sh --build-only [ARCH]
#                               builds it and runs lintian and the checks of
#                               what it holds, but neither the unit's check
#                               nor the install test.
#
# A 32-bit binary (armhf) must use 64-bit file offsets and time throughout
# (scripts/check-64bit-abi.sh).
#
# Each architecture's package stands beside the others' in build/package/;
# its work tree, log and unpacked files are in build/package/ARCH/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build-essential dpkg-dev debhelper g++ cmake ninja-build lintian file \
  systemd curl iproute2 util-linux strace media-types
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
build_arch=$(dpkg --print-architecture)
arch=${1:-$build_arch}
cross=()
if [ "$arch" != "$build_arch" ]; then
  # Debian's cross compiler, the target's run-time libraries, which
  # dpkg-shlibdeps reads the package's dependencies from, and qemu-user to
  # run the binary for the unit's check.
  "$top/scripts/install-deps.sh" "crossbuild-essential-$arch" "libstdc++6:$arch" qemu-user-static
  cross=(-a"$arch" -Pcross)
fi
# How `file` starts its description of each architecture's binary, and the
# qemu that runs it.
case $arch in
amd64) elf="ELF 64-bit LSB *, x86-64,*" emulator=qemu-x86_64-static ;;
arm64) elf="ELF 64-bit LSB *, ARM aarch64,*" emulator=qemu-aarch64-static ;;
armhf) elf="ELF 32-bit LSB *, ARM, EABI5 *" emulator=qemu-arm-static ;;
*) elf= emulator= ;;
esac
[ "$arch" != "$build_arch" ] || emulator=

version=$("$top/scripts/version.sh")
out="$top/build/package"
work="$out/$arch"
src="$work/site-server-$version"
rm -rf "$work" "$out"/site-server_*_"$arch".*
mkdir -p "$src"

# The tree as it is in the working copy, without build output.
tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude=./bench/out -cf - . |
  tar -C "$src" -xf -
cp -r "$top/deploy/debian" "$src/debian"
# Files the package installs as they are keep their times, unless those are
# after the changelog's: all of them take the commit's time, so the package
# does not depend on when the tree was checked out or edited.
epoch=$(git -C "$top" log -1 --format=%at 2>/dev/null || date +%s)
find "$src" -exec touch --no-dereference --date="@$epoch" {} +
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
[ -z "$elf" ] || [[ $kind == $elf ]] ||
  { echo "usr/bin/site-server is not an $arch binary ($elf): $kind" >&2; exit 1; }
echo "Architecture: $arch; usr/bin/site-server: $kind"
if [[ $kind == "ELF 32-bit "* ]]; then
  bash "$top/scripts/check-64bit-abi.sh" "$work/root/usr/bin/site-server"
fi

# A build for comparison (scripts/reproducible.sh) stops at the package.
[ -z "$build_only" ] || exit 0

# The unit is checked as the package installs it, with the package's own
# binary, under qemu when it is for another architecture.
bash "$top/deploy/systemd/check.sh" "$work/root" $emulator

if [ "$arch" != "$build_arch" ]; then
  echo "package-test.sh skipped for $arch: installing it on $build_arch would not run it" >&2
  exit 0
fi

source "$top/scripts/cannot-run.sh"
[ "$(id -u)" -eq 0 ] || cannot_run scripts/package-test.sh "installing the package needs root"
bash "$top/scripts/package-test.sh" "$deb"
