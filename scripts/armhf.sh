#!/usr/bin/env bash
# The server on armhf (32-bit ARM), from this amd64 machine, as scripts/arm64.sh
# does it for arm64: cross-built, its tests and the server run under
# qemu-arm-static, in build/armhf; then the armhf Debian package
# (scripts/package.sh armhf), checked for 64-bit offsets and time and served
# under qemu-arm-static for the unit's system call check.
exec bash "$(dirname "$0")/arm64.sh" armhf
