#!/usr/bin/env bash
# Builds what users get twice from one commit and checks that both builds
# give the same bytes: the amd64 and armhf Debian packages, the static amd64
# and arm64 servers, the npm tarball and the container image archive.
#
#   scripts/reproducible.sh
#
# The first build is this checkout's own, when its tree is the commit (so the
# steps before it in CI have built most of it already); otherwise, and always
# for the second, a clone of the commit. The two differ in what a builder's
# machine may differ in:
#   - the folder: build/reproducible/first and a deeper build/reproducible/
#     second-build/of-the-same-commit;
#   - the time: the second build starts after the first has ended;
#   - the umask: 022 and 077;
#   - the time zone and locale: TZ=UTC, LC_ALL=C.UTF-8 and TZ=Pacific/Kiritimati
#     (UTC+14), LC_ALL=C.
# Every pair that differs is shown with diffoscope (its report in
# build/reproducible/NAME.diffoscope.txt; for the image archive also each of
# its blobs beside the other build's blob of the same role), and the script
# then fails. Needs root (the container build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" git python3
out="$top/build/reproducible"
step_prefix=reproducible
source "$top/scripts/timing.sh"

commit=$(git -C "$top" rev-parse HEAD)
version=$("$top/scripts/version.sh")
# What is compared, relative to a build's top.
products=(
  "build/package/site-server_${version}_amd64.deb"
  "build/package/site-server_${version}_armhf.deb"
  build/static-amd64/site-server
  build/static-arm64/site-server
  "build/npm/site-server-$version.tgz"
  build/container/site-server.oci.tar
)

# build DIR UMASK TZ LC_ALL: every product, built in DIR.
build() {
  local dir=$1 mask=$2 zone=$3 locale=$4
  (
    umask "$mask"
    export TZ=$zone LC_ALL=$locale
    cd "$dir"
    local log="$out/$(basename "$dir")"
    bash scripts/package.sh --build-only amd64 >"$log.package-amd64.log" 2>&1
    bash scripts/package.sh --build-only armhf >"$log.package-armhf.log" 2>&1
    # The npm tarball and the image build the static servers first.
    bash scripts/npm-pack.sh >"$log.npm.log" 2>&1
    bash scripts/container.sh >"$log.container.log" 2>&1
  ) || { echo "reproducible: the build in $dir failed (logs in $out)" >&2; return 1; }
  echo "reproducible: built $commit in $dir (umask $mask, TZ=$zone, LC_ALL=$locale)"
}

clone() {
  rm -rf "$1"
  mkdir -p "$(dirname "$1")"
  git clone --quiet --no-checkout "$top" "$1"
  git -C "$1" checkout --quiet --detach "$commit"
}

# The image archive's blobs are named by their digests, so diffoscope pairs
# no two of them: pair them by role (index, each platform's manifest,
# configuration and layers) instead.
oci_pairs() {
  python3 - "$1" "$2" <<'PYTHON'
import json, sys
def roles(root):
    path = lambda d: f"{root}/blobs/" + d.replace(":", "/")
    load = lambda d: json.load(open(path(d)))
    top = json.load(open(f"{root}/index.json"))["manifests"][0]
    found = {"index": path(top["digest"])}
    for entry in load(top["digest"])["manifests"]:
        arch = entry["platform"]["architecture"]
        manifest = load(entry["digest"])
        found[f"{arch}-manifest"] = path(entry["digest"])
        found[f"{arch}-config"] = path(manifest["config"]["digest"])
        for n, layer in enumerate(manifest["layers"]):
            found[f"{arch}-layer{n}"] = path(layer["digest"])
    return found
a, b = roles(sys.argv[1]), roles(sys.argv[2])
for role in sorted(a.keys() & b.keys()):
    print(role, a[role], b[role])
PYTHON
}

compare() {
  local first=$1 second=$2 product name report differ=0
  "$top/scripts/install-deps.sh" diffoscope
  for product in "${products[@]}"; do
    [ -f "$first/$product" ] && [ -f "$second/$product" ] ||
      { echo "reproducible: $product is missing from a build" >&2; differ=1; continue; }
    if cmp -s "$first/$product" "$second/$product"; then
      echo "reproducible: same: $product ($(sha256sum < "$first/$product" | cut -c1-16)...)"
      continue
    fi
    differ=1
    name=$(basename "$product")
    report="$out/$name.diffoscope.txt"
    echo "reproducible: DIFFERS: $product; diffoscope says (all of it in $report):"
    timeout 600 diffoscope --text "$report" --no-progress "$first/$product" "$second/$product" >/dev/null 2>&1 || true
    head -n 60 "$report"
    if [[ $product == *.oci.tar ]]; then
      rm -rf "$out/oci-first" "$out/oci-second"
      mkdir -p "$out/oci-first" "$out/oci-second"
      tar -xf "$first/$product" -C "$out/oci-first"
      tar -xf "$second/$product" -C "$out/oci-second"
      local role a b
      while read -r role a b; do
        cmp -s "$a" "$b" && continue
        echo "reproducible: the archive's $role differs (in $out/oci-$role.diffoscope.txt):"
        timeout 600 diffoscope --text "$out/oci-$role.diffoscope.txt" --no-progress "$a" "$b" >/dev/null 2>&1 || true
        head -n 40 "$out/oci-$role.diffoscope.txt"
      done < <(oci_pairs "$out/oci-first" "$out/oci-second")
    fi
  done
  return "$differ"
}

started=$EPOCHREALTIME
mkdir -p "$out"
rm -f "$out"/*.diffoscope.txt
first=$top
if [ -n "$(git -C "$top" status --porcelain --untracked-files=normal)" ]; then
  echo "reproducible: this checkout differs from $commit; both builds are clones"
  first="$out/first"
  step "clone the commit for the first build" clone "$first"
fi
second="$out/second-build/of-the-same-commit"
step "first build" build "$first" 022 UTC C.UTF-8
step "clone the commit for the second build (umask 077)" eval "(umask 077; clone \"$second\")"
step "second build" build "$second" 077 Pacific/Kiritimati C
step "compare" compare "$first" "$second"
rm -rf "$out/second-build" "$out/first" "$out"/oci-first "$out"/oci-second
echo "reproducible: all: $(since "$started"): both builds of $commit gave the same bytes"
