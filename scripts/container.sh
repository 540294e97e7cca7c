#!/usr/bin/env bash
# Builds the container image localhost/site-server:VERSION from
# deploy/container/Containerfile, offline and FROM scratch: the static, stripped
# server, catatonit as its init and Debian's /etc/mime.types. Saves it as
# build/container/site-server.oci.tar (load it with `podman load -i`) and
# prints the image's size.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" podman runc catatonit media-types
# podman's settings of this tree unless the caller chose others (see the file).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$top/deploy/container/containers.conf}

version=$("$top/scripts/version.sh")
image=localhost/site-server:$version
binary=$("$top/scripts/static-binary.sh" amd64)

out="$top/build/container"
context="$out/context"
rm -rf "$context"
mkdir -p "$context/dist"
# Nothing in the image could load a shared library.
for program in "$binary" /usr/bin/catatonit; do
  if readelf -l "$program" | grep -q 'program interpreter'; then
    echo "$program is not static" >&2; exit 1
  fi
done
install -m 0755 "$binary" /usr/bin/catatonit "$context/"
install -m 0644 /etc/mime.types "$context/mime.types"

podman build --quiet --squash --network=none --pull=never \
  -f "$top/deploy/container/Containerfile" -t "$image" "$context" >/dev/null
rm -f "$out/site-server.oci.tar"
podman save --quiet --format oci-archive -o "$out/site-server.oci.tar" "$image"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "built $image: $size bytes ($(( (size + 1023) / 1024 )) KiB) unpacked," \
  "$(stat -c %s "$out/site-server.oci.tar") bytes as $out/site-server.oci.tar"
