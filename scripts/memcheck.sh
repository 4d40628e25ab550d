#!/usr/bin/env bash
# Runs the test cases of one build tree that carry the given ctest labels
# under valgrind's memcheck. Each test program starts once, with all of its
# cases (a GoogleTest filter), rather than once a case: valgrind's start-up
# is most of a case's cost. Any error valgrind reports -- an invalid read or
# write, a jump on uninitialised data, a delivered row byte left undefined
# (the decode driver and the checked session check every row), a leak --
# or a failing case fails the run; valgrind's report and the program's
# output are printed.
#
# Usage: scripts/memcheck.sh BUILD_DIR LABEL_REGEX [JOBS]
# Exit status: 0 clean; 1 a case failed or valgrind reported an error;
# 2 wrong usage, a tool missing or no case matched the labels.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR LABEL_REGEX [JOBS]" >&2
  exit 2
fi
dir=$1
labels=$2
jobs=${3:-$(nproc)}

for tool in valgrind jq ctest; do
  if ! command -v "$tool" >/dev/null; then
    echo "memcheck: $tool is not installed (see scripts/install-deps.sh)" >&2
    exit 2
  fi
done
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "memcheck: $dir is not a configured build tree" >&2
  exit 2
fi

# One line a case: working directory, program, GoogleTest filter (empty
# for a case that is not one), the whole command shell-quoted.
cases=$(ctest --test-dir "$dir" -L "$labels" --show-only=json-v1 | jq -r '
  .tests[]
  | select(([.properties[]? | select(.name == "DISABLED") | .value][0]) != true)
  | [ ([.properties[]? | select(.name == "WORKING_DIRECTORY") | .value][0] // "."),
      .command[0],
      ([.command[1:][] | select(startswith("--gtest_filter="))][0] // ""
       | ltrimstr("--gtest_filter=")),
      (.command | @sh) ]
  | @tsv')
if [ -z "$cases" ]; then
  echo "memcheck: no case in $dir carries a label matching '$labels'" >&2
  exit 2
fi

# The runs: one a GoogleTest program (its cases' filters joined), one a
# case of any other kind.
declare -A filter where count
run_dir=() run_cmd=() run_what=()
while IFS=$'\t' read -r wd prog f cmd; do
  if [ -n "$f" ]; then
    if [ -z "${filter[$prog]+set}" ]; then
      filter[$prog]=$f
      where[$prog]=$wd
      count[$prog]=1
      run_dir+=("")
      run_cmd+=("$prog")
      run_what+=("")
    else
      filter[$prog]+=":$f"
      count[$prog]=$((${count[$prog]} + 1))
    fi
  else
    run_dir+=("$wd")
    run_cmd+=("$cmd")
    run_what+=("$cmd")
  fi
done <<<"$cases"
ncases=$(wc -l <<<"$cases")
for i in "${!run_cmd[@]}"; do
  if [ -z "${run_what[$i]}" ]; then
    prog=${run_cmd[$i]}
    run_dir[$i]=${where[$prog]}
    run_cmd[$i]="$(printf '%q' "$prog") $(printf '%q' "--gtest_filter=${filter[$prog]}")"
    run_what[$i]="$(basename "$prog") (${count[$prog]} case(s))"
  fi
done

# -q leaves a run's log empty unless valgrind has something to report.
options="-q --error-exitcode=99 --leak-check=full"
options+=" --show-leak-kinds=definite,indirect,possible"
options+=" --errors-for-leak-kinds=definite,indirect,possible"
options+=" --track-origins=yes --num-callers=40"

work=$(cd "$dir" && pwd)/Testing/memcheck
rm -rf "$work"
mkdir -p "$work"

run() {
  local i=$1 status=0
  (cd "${run_dir[$i]}" &&
    eval "valgrind $options --log-file=$work/$i.valgrind ${run_cmd[$i]}") \
    >"$work/$i.out" 2>&1 || status=$?
  echo "$status" >"$work/$i.status"
}

running=0
for i in "${!run_cmd[@]}"; do
  run "$i" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for i in "${!run_cmd[@]}"; do
  status=$(cat "$work/$i.status")
  if [ -s "$work/$i.valgrind" ]; then
    echo "---- valgrind on ${run_what[$i]}:"
    cat "$work/$i.valgrind"
  fi
  if [ "$status" -ne 0 ] || [ -s "$work/$i.valgrind" ]; then
    echo "---- output of ${run_what[$i]} (exit status $status):"
    cat "$work/$i.out"
    failed=$((failed + 1))
  else
    echo "clean: ${run_what[$i]}"
  fi
done
if [ "$failed" -gt 0 ]; then
  echo "memcheck: $failed of ${#run_cmd[@]} run(s) of $dir failed under valgrind (above; logs in $work)" >&2
  exit 1
fi
echo "memcheck: $ncases case(s) in ${#run_cmd[@]} run(s) of $dir clean under valgrind"
