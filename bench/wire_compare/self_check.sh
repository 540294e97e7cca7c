#!/usr/bin/env bash
# Shows that the wire comparison can be trusted, in three runs of run.sh:
#
#   bench/wire_compare/self_check.sh --reference-commit SHA
#
#   1. the reference against itself, twice: both runs must find every case
#      identical, and the raw answers of the two runs must match each other
#      (report.py across the runs), so nothing in the tool depends on timing;
#   2. the reference against a copy whose 404 reason phrase differs
#      (build.sh altered): the run must fail, and its report must show that line.
#
# Results in build/wire-compare/self-check/; about three minutes. Needs root, as
# run.sh does. Exit status 0 when all of the above holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [ $# -ne 2 ] || [ "$1" != --reference-commit ]; then
  echo "usage: self_check.sh --reference-commit SHA" >&2
  exit 2
fi
commit=$2
out="$top/build/wire-compare/self-check"
rm -rf "$out"
mkdir -p "$out"
started=$(date +%s)
failures=()

reference=$("$here/build.sh" commit "$commit")
for run in 1 2; do
  echo "self-check: the reference against itself, run $run" >&2
  "$here/run.sh" --scratch "$out/scratch-$run" --out "$out/self-$run" "$reference" "$reference" ||
    failures+=("run $run of the reference against itself found differences")
done

echo "self-check: run 1 against run 2" >&2
python3 "$here/report.py" --corpus "$out/scratch-1/corpus.pkl" \
  --reference "$out/scratch-1/reference.pkl" --candidate "$out/scratch-2/reference.pkl" \
  --reference-stderr "$out/self-1/reference.stderr" --candidate-stderr "$out/self-2/reference.stderr" \
  --out "$out/across-runs.txt" || failures+=("the two runs of the reference differ")
# The raw answers are large; the reports stay.
rm -rf "$out/scratch-1" "$out/scratch-2"

altered=$("$here/build.sh" altered "$commit")
echo "self-check: the reference against a build with one reason phrase changed" >&2
status=0
"$here/run.sh" --out "$out/altered" "$reference" "$altered" || status=$?
if [ "$status" -ne 1 ]; then
  failures+=("the altered build gave exit status $status, not 1")
elif ! grep -q '^+HTTP/1.1 404 Not found' "$out/altered/report.txt"; then
  failures+=("the report of the altered build does not show the changed status line")
fi

echo "self-check: $(($(date +%s) - started)) s; reports in $out" >&2
if [ ${#failures[@]} -gt 0 ]; then
  printf 'self-check FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "self-check passed: the reference matches itself within and across runs, and a changed reason phrase is caught" >&2
