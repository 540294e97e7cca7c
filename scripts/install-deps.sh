#!/usr/bin/env bash
# Installs the Debian packages given as arguments when any of them is missing.
# A package of another architecture (name:arm64) first adds that architecture
# to dpkg (multiarch).
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
for package in "${missing[@]}"; do
  case $package in
  *:*)
    arch=${package#*:}
    if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "adding architecture $arch" >&2
      "${as_root[@]}" dpkg --add-architecture "$arch"
    fi ;;
  esac
done
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
