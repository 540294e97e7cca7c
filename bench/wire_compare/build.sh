#!/usr/bin/env bash
# Builds a server binary for a wire comparison and prints its path.
#
#   build.sh commit SHA     SHA's tree (git archive) in build/wire-compare-ref/<sha>, kept
#   build.sh tree           the working tree in build/wire-compare-cand
#   build.sh altered SHA    SHA's tree with the reason phrase of 404 changed, in
#                           build/wire-compare-altered: a build the comparison must catch
#
# Release builds without tests and bench tools; the build log sits beside the binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

configure_and_build() { # SOURCE OBJ
  # Older trees configure their bench tools whatever the option says, hence Asio.
  "$top/scripts/install-deps.sh" g++ cmake ninja-build libasio-dev git
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSITE_BUILD_TESTS=OFF -DSITE_BUILD_BENCH=OFF >"$2.log" 2>&1 &&
    nice ninja -C "$2" site-server >>"$2.log" 2>&1 ||
    { echo "build.sh: building $1 failed, see $2.log" >&2; exit 2; }
  echo "$2/site-server"
}

unpack() { # SHA DIR
  rm -rf "$2"
  mkdir -p "$2/src"
  git -C "$top" archive "$1" | tar -x -C "$2/src"
}

case ${1:-} in
commit)
  sha=$(git -C "$top" rev-parse --verify "${2:?}^{commit}")
  dir="$top/build/wire-compare-ref/$sha"
  if [ -x "$dir/obj/site-server" ]; then
    echo "$dir/obj/site-server"
    exit 0
  fi
  echo "wire-compare: building commit $sha" >&2
  unpack "$sha" "$dir"
  configure_and_build "$dir/src" "$dir/obj"
  ;;
tree)
  echo "wire-compare: building the working tree" >&2
  mkdir -p "$top/build"
  configure_and_build "$top" "$top/build/wire-compare-cand"
  ;;
altered)
  sha=$(git -C "$top" rev-parse --verify "${2:?}^{commit}")
  dir="$top/build/wire-compare-altered"
  echo "wire-compare: building $sha with one reason phrase changed" >&2
  unpack "$sha" "$dir"
  phrases="$dir/src/server/transport/reason_phrase.cpp"
  grep -q '{404, "Not Found"}' "$phrases" ||
    { echo "build.sh: no 404 reason phrase to change in $phrases" >&2; exit 2; }
  sed -i 's/{404, "Not Found"}/{404, "Not found"}/' "$phrases"
  configure_and_build "$dir/src" "$dir/obj"
  ;;
*)
  echo "usage: build.sh commit SHA | tree | altered SHA" >&2
  exit 2
  ;;
esac
