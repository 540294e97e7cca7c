#!/usr/bin/env bash
# Checks that a 32-bit binary (armhf) uses 64-bit file offsets and 64-bit
# time everywhere (-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64): it imports none of
# glibc's functions that take a 32-bit off_t or time_t where a 64-bit twin
# exists (stat, lseek, clock_gettime, ...), and imports their twins instead
# (__stat64_time64, lseek64, ...). Reads the binary's dynamic symbols only.
#
#   scripts/check-64bit-abi.sh BINARY
set -euo pipefail
binary=$1
imported=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)
# Each name is the 32-bit form that a 64-bit build never calls.
narrow="stat fstat lstat fstatat stat64 fstat64 lstat64 fstatat64 fcntl fcntl64 ioctl
  clock_gettime clock_getres clock_settime clock_nanosleep nanosleep time gettimeofday settimeofday
  localtime localtime_r gmtime gmtime_r mktime timegm timelocal difftime ctime ctime_r
  utime utimes futimes lutimes utimensat futimens futimesat
  setsockopt getsockopt select pselect ppoll poll recvmmsg sendmsg recvmsg sigtimedwait
  timerfd_settime timerfd_gettime timer_settime timer_gettime wait3 wait4 getrusage
  pthread_cond_timedwait pthread_cond_clockwait pthread_mutex_timedlock sem_timedwait
  open openat creat lseek pread pwrite preadv pwritev mmap sendfile truncate ftruncate
  fallocate posix_fallocate posix_fadvise fopen freopen fseeko ftello fgetpos fsetpos
  getrlimit setrlimit prlimit readdir readdir_r scandir alphasort statfs fstatfs statvfs fstatvfs glob"
found=$(comm -12 <(echo "$imported") <(tr -s ' \n' '\n' <<<"$narrow" | sed '/^$/d' | sort -u))
if [ -n "$found" ]; then
  echo "$binary imports 32-bit offset or time functions: $(echo $found)" >&2
  exit 1
fi
wide=$(grep -E '(64|_time64)$' <<<"$imported" | grep -E '^(__.*(time64|64)|[a-z0-9_]+64)$' || true)
grep -q '_time64$' <<<"$wide" || { echo "$binary imports no 64-bit time function" >&2; exit 1; }
grep -qx 'lseek64\|open64\|pread64\|sendfile64' <<<"$wide" || { echo "$binary imports no 64-bit offset function" >&2; exit 1; }
echo "64-bit offsets and time: $(echo $wide)"
