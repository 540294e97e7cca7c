#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-15, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while, starting from its
# seed corpus in fuzz/corpus/<target>. Exits non-zero on any finding; the
# input that caused it is left in build/fuzz/findings/<target>.
#
#   scripts/fuzz.sh [--seconds N]   N seconds per target (default 20)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

"$top/scripts/install-deps.sh" clang-15 libfuzzer-15-dev cmake ninja-build

# Run on CPUs 6-14 when the machine has them (others benchmark on 0-5);
# on a small machine, wherever the kernel likes.
run=(nice -n 10)
if [ "$(nproc --all)" -ge 15 ] && command -v taskset >/dev/null; then
  run=(taskset -c 6-14 nice -n 10)
fi

build="$top/build/fuzz"
"${run[@]}" cmake -S "$top/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-15 >/dev/null
"${run[@]}" ninja -C "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
targets=("$top"/fuzz/*_fuzzer.cpp)
for source in "${targets[@]}"; do
  name=$(basename "$source" _fuzzer.cpp)
  binary="$build/${name}_fuzzer"
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  echo "fuzzing $name for ${seconds}s"
  if "${run[@]}" "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
      -artifact_prefix="$findings/" "$work" "$top/fuzz/corpus/$name" >"$build/$name.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$build/$name.log" | sed "s/^/  /"
  else
    echo "  FINDING in $name: see $build/$name.log and $findings" >&2
    grep -E 'broken property|ERROR:|SUMMARY:' "$build/$name.log" | head -5 >&2 || true
    failed+=("$name")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
