#!/usr/bin/env bash
# Makes the benchmark site ROOT/dist (ROOT defaults to bench/out/site) and prints ROOT.
#
#   bench/make_fixture.sh [ROOT]
#
#   dist/index.html   2048 bytes, served for /
#   dist/small.txt    1024 bytes
#   dist/medium.bin   65536 random bytes (range requests)
#   dist/large.bin    104857600 random bytes
#   dist/many/        1000 small files and no index page (directory listing)
#
# An existing tree of the same layout is kept, so the 100 MiB file is written once.
# Everything is world-readable: nginx and h2o workers run as nobody.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$here/out/site}
layout=1
stamp="$root/.layout"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$layout" ] && [ -f "$root/dist/large.bin" ] &&
  [ "$(stat -c %s "$root/dist/large.bin")" = 104857600 ]; then
  echo "$root"
  exit 0
fi

umask 022
mkdir -p "$root"
rm -rf "$root/dist"
mkdir -p "$root/dist/many"
chmod 755 "$root"
dist="$root/dist"

# Exactly SIZE bytes of text made of LINE repeated.
text_of_size() {
  { yes "$2" || true; } | head -c "$1"
}

head='<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head><body>'
tail='</body></html>'
{
  printf '%s\n' "$head"
  text_of_size $((2048 - ${#head} - 1 - ${#tail} - 1)) '<p>A page padded to a fixed size for the benchmark.</p>'
  printf '\n%s' "$tail"
} >"$dist/index.html"

text_of_size 1024 'a small file for the keep-alive benchmark 0123456789abcdef' >"$dist/small.txt"
head -c 65536 /dev/urandom >"$dist/medium.bin"
head -c 104857600 /dev/urandom >"$dist/large.bin"

for i in $(seq -w 1 1000); do
  printf 'entry %s\n' "$i" >"$dist/many/entry-$i.txt"
done

for f in index.html small.txt medium.bin large.bin; do
  actual=$(stat -c %s "$dist/$f")
  case $f in
  index.html) want=2048 ;; small.txt) want=1024 ;; medium.bin) want=65536 ;; large.bin) want=104857600 ;;
  esac
  [ "$actual" = "$want" ] || { echo "make_fixture: $f is $actual bytes, not $want" >&2; exit 1; }
done

echo "$layout" >"$stamp"
echo "$root"
