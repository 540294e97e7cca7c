#!/usr/bin/env bash
# Byte-for-byte comparison of two server binaries' answers to one large corpus.
#
#   bench/wire_compare/run.sh REFERENCE_BINARY CANDIDATE_BINARY
#   bench/wire_compare/run.sh --reference-commit SHA [CANDIDATE_BINARY]
#
# With one binary or none, the reference is built from the commit SHA (any name
# git knows: a hash, a branch, a tag), which must then be given,
# into build/wire-compare-ref/<commit> (git archive, then cmake without tests and
# bench tools; kept for the next run). Without a candidate binary, the working tree
# is built into build/wire-compare-cand.
#
# Options: --seed N (17) and --random N (1500) shape the corpus, --groups G,... keeps
# only those groups of it (names as in the report, e.g. split,pipeline); --workers N (64)
# cases at a time; --idle-ms N (500) of silence after an answer's last byte, or
# --answer-ms N (3000) before its first, end a case; --out DIR
# (build/wire-compare) receives report.txt and both servers' standard error;
# --keep keeps the scratch directory (fixture, corpus, raw answers) and says where;
# --scratch DIR uses DIR as the scratch directory and keeps it.
#
# Steps: one fixture site and one corpus in a scratch directory under /tmp, used by
# both servers (fixture.py, corpus.py); then each server on port 3000 in a private
# network namespace of its own (unshare -n, loopback only), run as nobody, while
# collect.py plays every case on a fresh connection; both run at the same time.
# Last, report.py compares the answers after replacing only Date values, multipart
# boundaries and log time stamps. Needs root (unshare, and setpriv to nobody so
# that unreadable files answer 403); the servers are stopped by their PIDs.
#
# A run takes under a minute after the builds (about 7,500 cases).
#
# Exit status: 0 when every answer, every connection end and the standard error
# are the same; 1 on any difference; 2 on a usage or build failure.
# bench/wire_compare/self_check.sh shows that the comparison is stable and catches
# a changed byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
started=$(date +%s)
# ip, unshare and setpriv live in sbin on some systems.
export PATH="$PATH:/usr/sbin:/sbin"

commit=""
seed=17
random_count=1500
groups=""
workers=64
idle_ms=500
answer_ms=3000
out="$top/build/wire-compare"
keep=""
scratch=""
binaries=()
while [ $# -gt 0 ]; do
  case $1 in
  --reference-commit) commit=${2:?}; shift ;;
  --seed) seed=${2:?}; shift ;;
  --random) random_count=${2:?}; shift ;;
  --groups) groups=${2:?}; shift ;;
  --workers) workers=${2:?}; shift ;;
  --idle-ms) idle_ms=${2:?}; shift ;;
  --answer-ms) answer_ms=${2:?}; shift ;;
  --out) out=${2:?}; shift ;;
  --keep) keep=1 ;;
  --scratch) scratch=${2:?}; keep=1; shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  *) binaries+=("$1") ;;
  esac
  shift
done
[ ${#binaries[@]} -le 2 ] || { echo "run.sh: at most two binaries" >&2; exit 2; }
if [ ${#binaries[@]} -lt 2 ] && [ -z "$commit" ]; then
  echo "run.sh: give the reference: --reference-commit SHA, or two binaries (see --help)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (private network namespaces, servers run as nobody)" >&2
  exit 2
fi

"$top/scripts/install-deps.sh" iproute2 util-linux python3
step() { echo "wire-compare: $* ($(($(date +%s) - started)) s)" >&2; }

case ${#binaries[@]} in
2) reference=${binaries[0]}; candidate=${binaries[1]} ;;
1) reference=$("$here/build.sh" commit "$commit"); candidate=${binaries[0]} ;;
0) reference=$("$here/build.sh" commit "$commit"); candidate=$("$here/build.sh" tree) ;;
esac
for binary in "$reference" "$candidate"; do
  [ -x "$binary" ] || { echo "run.sh: $binary is not an executable" >&2; exit 2; }
done

if [ -n "$scratch" ]; then
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d /tmp/wire-compare.XXXXXX)
fi
pids=()
cleanup() {
  # Collectors still running (interrupted run) stop their servers on SIGTERM.
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$keep" ]; then
    echo "wire-compare: scratch directory kept: $scratch" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$scratch"
# Copies, so nobody can run them and a rebuild during the run changes nothing.
install -m 755 "$reference" "$scratch/reference"
install -m 755 "$candidate" "$scratch/candidate"
python3 "$here/fixture.py" "$scratch/site"
python3 "$here/corpus.py" --seed "$seed" --random "$random_count" --groups "$groups" \
  --out "$scratch/corpus.pkl"
mkdir -p "$out"

step "collecting the answers of $reference and $candidate"
for side in reference candidate; do
  unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh \
    python3 "$here/collect.py" --binary "$scratch/$side" --site "$scratch/site" \
    --corpus "$scratch/corpus.pkl" --out "$scratch/$side.pkl" --stderr "$scratch/$side.stderr" \
    --workers "$workers" --idle-ms "$idle_ms" --answer-ms "$answer_ms" &
  pids+=($!)
done
failed=""
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
pids=()
[ -z "$failed" ] || { echo "run.sh: a collector failed" >&2; exit 2; }
# Written to --out only now, so a second run beside this one spoils no file of it.
cp "$scratch/reference.stderr" "$scratch/candidate.stderr" "$out/"

step "comparing"
status=0
python3 "$here/report.py" --corpus "$scratch/corpus.pkl" \
  --reference "$scratch/reference.pkl" --candidate "$scratch/candidate.pkl" \
  --reference-stderr "$scratch/reference.stderr" --candidate-stderr "$scratch/candidate.stderr" \
  --out "$out/report.txt" || status=$?
step "done, report in $out/report.txt"
exit "$status"
