#!/usr/bin/env bash
# Runs the ctest cases of one build tree that carry the given labels under
# valgrind's memcheck (ctest -T memcheck). Any error valgrind reports -- an
# invalid read or write, a jump on uninitialised data, a delivered row byte
# left undefined (the decode driver checks every row), a leak -- fails the
# case, and the reports are printed.
#
# Usage: scripts/memcheck.sh BUILD_DIR LABEL_REGEX [JOBS]
# Exit status: 0 clean; 1 a case failed or valgrind reported an error;
# 2 wrong usage, valgrind missing or no case matched the labels.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR LABEL_REGEX [JOBS]" >&2
  exit 2
fi
dir=$1
labels=$2
jobs=${3:-$(nproc)}

valgrind=$(command -v valgrind) || {
  echo "memcheck: valgrind is not installed (see scripts/install-deps.sh)" >&2
  exit 2
}
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "memcheck: $dir is not a configured build tree" >&2
  exit 2
fi
cases=$(ctest --test-dir "$dir" -N -L "$labels" | sed -n 's/^Total Tests: //p')
if [ "${cases:-0}" -eq 0 ]; then
  echo "memcheck: no case in $dir carries a label matching '$labels'" >&2
  exit 2
fi

# -q leaves a case's log empty unless valgrind has something to report.
options="-q --error-exitcode=99 --leak-check=full"
options+=" --show-leak-kinds=definite,indirect,possible"
options+=" --errors-for-leak-kinds=definite,indirect,possible"
options+=" --track-origins=yes --num-callers=40"

logs=$dir/Testing/Temporary
rm -f "$logs"/MemoryChecker.*.log

# ctest asks for a dashboard configuration that a plain build tree lacks;
# the two settings memcheck needs are given here instead.
status=0
ctest --test-dir "$dir" -T memcheck -L "$labels" -j "$jobs" \
  --output-on-failure \
  --overwrite "MemoryCheckCommand=$valgrind" \
  --overwrite "MemoryCheckCommandOptions=$options" 2>&1 |
  grep -v 'DartConfiguration.tcl' || status=$?

reported=()
for log in "$logs"/MemoryChecker.*.log; do
  if [ -s "$log" ]; then reported+=("$log"); fi
done
# A log is named after the case's number.
for log in "${reported[@]}"; do
  n=${log##*MemoryChecker.}
  n=${n%.log}
  name=$(ctest --test-dir "$dir" -N | sed -n "s/^ *Test *#$n: //p")
  echo "---- valgrind on ${name:-case $n}:"
  cat "$log"
done
if [ ${#reported[@]} -gt 0 ]; then
  echo "memcheck: valgrind reported errors in ${#reported[@]} case(s) of $dir (above; logs in $logs)" >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "memcheck: cases of $dir failed under valgrind (output above)" >&2
  exit 1
fi
echo "memcheck: $cases case(s) of $dir clean under valgrind"
