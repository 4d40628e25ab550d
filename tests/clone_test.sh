#!/usr/bin/env bash
# A clone with nothing beside it: the tests that need the shared corpus
# skip, saying so, and every other test of their programs still runs.
#
# Clones SOURCE's committed HEAD with git into an empty temporary folder
# (so no ../shared/corpus lies beside it), configures it for ABI with the
# parts those need (no benchmark), builds only the programs whose tests
# read the corpus, and runs their tests (the
# ctest labels corpus, tgaread and fuzz) with TGA_CORPUS_DIR unset. Then:
#   - no test fails;
#   - each test of NEEDS_CORPUS below is skipped and says there is no
#     corpus;
#   - no other test is skipped for want of the corpus (one skipped for
#     another reason, a missing /dev/full say, is only noted);
#   - the fuzz replays pass, having replayed their own seeds and
#     regressions without the corpus.
# The build is at -O0: only which tests run is in question here.
#
# Usage: clone_test.sh SOURCE ABI
# Builds with CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the CPUs it may
# use). Exit status: 0 held; 1 a check failed; 77 SOURCE is no git
# checkout (or git is missing), which ctest reports as skipped.
set -uo pipefail
export LC_ALL=C
me=clone_test
[ $# -eq 2 ] || { echo "usage: $me SOURCE ABI" >&2; exit 2; }
source=$1 abi=$2

# The tests that need the corpus, each skipped in a clone on its own.
NEEDS_CORPUS=(corpus.files TgareadConvert.CorpusPpmEqualsTheExpectedPicture)
PROGRAMS=(corpus_test tgaread_info_test tgaread_convert_test tgaread_batch_test
  tgaread tgafuzz_replay tgafuzz_replay_plain tgafuzz_metadata_replay)
LABELS='^(corpus|tgaread|fuzz)$'

if ! command -v git >/dev/null ||
  ! git -C "$source" rev-parse --verify -q HEAD >/dev/null; then
  echo "$me: skipped: $source is no git checkout with a commit (or git is missing)"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tgasrc-clone.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
clone=$tmp/tgasrc
quietly() { # quietly COMMAND...: its output only when it fails
  "$@" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; return 1; }
}
failures=0
fail() {
  echo "$me: FAIL: $*" >&2
  failures=$((failures + 1))
}

quietly git clone -q "$source" "$clone" || { fail "git clone failed"; exit 1; }
echo "$me: cloned $(git -C "$clone" log -1 --format='%h %s') into $clone"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
quietly env -u TGA_CORPUS_DIR cmake -S "$clone" -B "$clone/build" \
  -DCMAKE_TOOLCHAIN_FILE="$clone/cmake/$abi.cmake" -DCMAKE_BUILD_TYPE=Debug \
  -DTGA_BUILD_TOOLS=ON -DTGA_BUILD_TESTS=ON -DTGA_BUILD_FUZZ=ON \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 ||
  { fail "the clone does not configure"; exit 1; }
quietly cmake --build "$clone/build" --target "${PROGRAMS[@]}" ||
  { fail "the clone does not build ${PROGRAMS[*]}"; exit 1; }

env -u TGA_CORPUS_DIR ctest --test-dir "$clone/build" -L "$LABELS" \
  -j "$CMAKE_BUILD_PARALLEL_LEVEL" -V >"$tmp/ctest.log" 2>&1
status=$?

# The verdict of each test (NAME VERDICT, one a line), and what one said.
verdicts=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) [ .]*\**\([A-Za-z]*\).*/\1 \2/p' \
  "$tmp/ctest.log")
said() { # said NAME: the output of that test
  local n
  n=$(sed -n "s/^ *[0-9]*\/[0-9]* Test *#\([0-9]*\): $1 .*/\1/p" "$tmp/ctest.log")
  grep "^$n: " "$tmp/ctest.log"
}
[ "$(wc -l <<<"$verdicts")" -gt ${#NEEDS_CORPUS[@]} ] ||
  fail "ctest ran too few tests: $verdicts"
[ $status -eq 0 ] || fail "ctest exits $status"
absent='no shared corpus'
while read -r name verdict; do
  needs=0
  for n in "${NEEDS_CORPUS[@]}"; do [ "$n" = "$name" ] && needs=1; done
  case $needs:$verdict in
  1:Skipped)
    said "$name" | grep -q "$absent" || fail "$name is skipped, but does not say there is no corpus"
    ;;
  1:*) fail "$name needs the corpus, but is $verdict, not skipped" ;;
  0:Passed) ;;
  0:Skipped)
    if said "$name" | grep -q "$absent"; then
      fail "$name is skipped for want of the corpus"
    else
      echo "$me: note: $name is skipped: $(said "$name" | grep -A1 ': Skipped$' | tail -n1)"
    fi
    ;;
  *) fail "$name is $verdict" ;;
  esac
done <<<"$verdicts"
for n in "${NEEDS_CORPUS[@]}"; do
  grep -q "^$n " <<<"$verdicts" || fail "$n did not run"
done
for r in fuzz.replay fuzz.replay.plain; do
  said "$r" | grep -q "$absent.*replaying the rest" ||
    fail "$r does not say it replayed without the corpus"
done
if [ $failures -gt 0 ]; then
  echo "---- ctest in the clone:" >&2
  cat "$tmp/ctest.log" >&2
  exit 1
fi
echo "$me: in a clone with no corpus, $(grep -c ' Passed$' <<<"$verdicts") tests pass and ${NEEDS_CORPUS[*]} are skipped for want of it"
