# Sourced by the deploy tests. cannot_run NAME REASON: the test NAME cannot
# run here, for REASON. On a developer's machine it is skipped (status 0);
# under CI=true it fails, so that CI is never green without having run it.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 cannot run: $2 (under CI=true that is a failure, not a skip)" >&2
    exit 1
  fi
  echo "$1 skipped: $2" >&2
  exit 0
}
