#!/usr/bin/env bash
# Builds the container image localhost/site-server:VERSION for amd64 and
# arm64 from deploy/container/Containerfile, offline and FROM scratch: the
# static, stripped server of each architecture, catatonit of that architecture
# as its init and Debian's /etc/mime.types. Nothing is run in the image, so the
# arm64 one needs no emulation to build. Saves both as one multi-architecture
# OCI index in build/container/site-server.oci.tar (`podman load -i` takes the
# image of its host's architecture from it), with Docker's manifest.json beside
# it for Docker's classic image store (scripts/oci-archive.py), and prints the
# images' sizes.
#
# The archive is reproducible: every time in it is SOURCE_DATE_EPOCH (by
# default the commit's time), and its tar and the layers' are in a fixed order
# with fixed owners and modes, so one commit always gives the same bytes.
# Leaves only localhost/site-server:VERSION (this host's architecture, amd64)
# in local storage; the arm64 image is in the archive.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" podman runc catatonit media-types binutils python3 git
# podman's settings of this tree unless the caller chose others (see the file).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$top/deploy/container/containers.conf}

version=$("$top/scripts/version.sh")
image=localhost/site-server:$version
out="$top/build/container"
archive="$out/site-server.oci.tar"
mkdir -p "$out"
# The commit's time, unless the caller gave one; the working tree's files
# are only what the image is built from, so their times do not count.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)}

# catatonit for arm64, from Debian's package of that architecture: it cannot
# be installed beside the amd64 one (same path), so it is only unpacked.
arm64_catatonit() {
  local debs="$out/arm64-debs"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  rm -rf "$debs"
  mkdir -p "$debs"
  (cd "$debs" && apt-get download -qq catatonit:arm64 2>/dev/null) ||
    { apt-get update -qq && (cd "$debs" && apt-get download -qq catatonit:arm64); }
  dpkg-deb -x "$debs"/catatonit_*_arm64.deb "$debs/root"
  echo "$debs/root/usr/bin/catatonit"
}

# stage ARCH BINARY CATATONIT: the build context of one architecture.
stage() {
  local context="$out/context-$1" program
  rm -rf "$context"
  mkdir -p "$context/dist"
  # Not the umask's: the image's folders are the same for every builder.
  chmod 0755 "$context" "$context/dist"
  # Nothing in the image could load a shared library.
  for program in "$2" "$3"; do
    if readelf -l "$program" | grep -q 'program interpreter'; then
      echo "$program is not static" >&2; exit 1
    fi
  done
  install -m 0755 "$2" "$context/site-server"
  install -m 0755 "$3" "$context/catatonit"
  install -m 0644 /etc/mime.types "$context/mime.types"
  echo "$context"
}

build() {
  # --timestamp: the image's created times and every file's time in its layer.
  podman build --quiet --squash --network=none --pull=never --platform "linux/$1" \
    --timestamp "$SOURCE_DATE_EPOCH" \
    -f "$top/deploy/container/Containerfile" -t "$2" "$3" >/dev/null
  local arch
  arch=$(podman image inspect --format '{{.Os}}/{{.Architecture}}' "$2")
  [ "$arch" = "linux/$1" ] || { echo "$2 is for $arch, not linux/$1" >&2; exit 1; }
}

amd64_context=$(stage amd64 "$("$top/scripts/static-binary.sh" amd64)" /usr/bin/catatonit)
arm64_context=$(stage arm64 "$("$top/scripts/static-binary.sh" arm64)" "$(arm64_catatonit)")
build amd64 "$image" "$amd64_context"
build arm64 "$image-arm64" "$arm64_context"

# The index exists only to be saved: local storage keeps the plain images.
index=localhost/site-server-index:$version
podman manifest rm "$index" >/dev/null 2>&1 || true
podman manifest create "$index" >/dev/null
podman manifest add "$index" "containers-storage:$image" >/dev/null
podman manifest add "$index" "containers-storage:$image-arm64" >/dev/null
layout="$out/layout"
rm -rf "$archive" "$layout"
podman manifest push --quiet --all --format oci "$index" "oci:$layout:$image" >/dev/null
podman manifest rm "$index" >/dev/null
python3 "$top/scripts/oci-archive.py" "$layout" "$archive" "$SOURCE_DATE_EPOCH"
rm -rf "$layout"

for name in "$image" "$image-arm64"; do
  size=$(podman image inspect --format '{{.Size}}' "$name")
  echo "built $name ($(podman image inspect --format '{{.Architecture}}' "$name")):" \
    "$size bytes ($(( (size + 1023) / 1024 )) KiB) unpacked"
done
podman rmi "$image-arm64" >/dev/null
echo "saved both as one OCI index with Docker's manifest.json: $archive, $(stat -c %s "$archive") bytes," \
  "sha256 $(sha256sum "$archive" | cut -d' ' -f1)"
