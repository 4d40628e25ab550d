#!/usr/bin/env bash
# Builds the libFuzzer target for each ABI (clang, address and undefined
# behaviour sanitizers) and runs it on all of them at once for FUZZ_TIME
# seconds. Used by `make fuzz`; see fuzz/README.md.
#
# Environment:
#   FUZZ_TIME       seconds of fuzzing per ABI (default 600)
#   FUZZ_ARCHES     ABIs to fuzz (default "x86_64 i386")
#   FUZZ_TREE       build tree of an ABI, ARCH standing for its name
#                   (default build/fuzz-ARCH)
#   TGA_CORPUS_DIR  the shared corpus, whose truevision/ and gimp/ join the
#                   fuzzer's inputs (default ../shared/corpus beside the
#                   source tree; without one it fuzzes from the seeds and
#                   regressions)
#   JOBS            build jobs (default nproc)
#
# Each tree keeps corpus/ (what the fuzzer found, grown across runs),
# seeds/ (generated anew each run), crashes/ and fuzz.log.
# Exit status: 0 no crash, 1 a crash or a broken promise was found (its
# input is in crashes/), 2 a build or usage failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
time=${FUZZ_TIME:-600}
arches=${FUZZ_ARCHES:-x86_64 i386}
pattern=${FUZZ_TREE:-build/fuzz-ARCH}
jobs=${JOBS:-$(nproc)}

case $time in '' | *[!0-9]*)
  echo "fuzz: FUZZ_TIME must be a number of seconds, not '$time'" >&2
  exit 2 ;;
esac
corpus_inputs=()
if [ -n "${TGA_CORPUS_DIR:-}" ]; then
  if [ ! -f "$TGA_CORPUS_DIR/MANIFEST.tsv" ]; then
    echo "fuzz: TGA_CORPUS_DIR is $TGA_CORPUS_DIR, which holds no MANIFEST.tsv" >&2
    exit 2
  fi
  corpus=$TGA_CORPUS_DIR
else
  corpus=$(realpath -m "$root/../shared/corpus")
fi
if [ -f "$corpus/MANIFEST.tsv" ]; then
  corpus_inputs=("$corpus/truevision" "$corpus/gimp")
else
  echo "fuzz: no shared corpus (TGA_CORPUS_DIR is not set and there is none at $corpus): fuzzing from the seeds and regressions"
fi

tree_of() {
  local t=${pattern//ARCH/$1}
  case $t in /*) echo "$t" ;; *) echo "$root/$t" ;; esac
}

for a in $arches; do
  t=$(tree_of "$a")
  echo "== fuzz: building $a in $t"
  mkdir -p "$t"
  cmake -S "$root" -B "$t" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$a.cmake" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGA_BUILD_FUZZ=ON -DTGA_FUZZ=ON \
    -DTGA_BUILD_TOOLS=OFF -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_BENCH=OFF \
    -DTGA_SANITIZE=address,undefined \
    >"$t.configure.log" 2>&1 || { cat "$t.configure.log" >&2; exit 2; }
  cmake --build "$t" -j "$jobs" --target tgafuzz tgafuzz_seeds || exit 2
  mkdir -p "$t/corpus" "$t/crashes"
  rm -rf "$t/seeds"
  "$t/fuzz/tgafuzz_seeds" "$t/seeds" || exit 2
done

pids=()
for a in $arches; do
  t=$(tree_of "$a")
  echo "== fuzz: $a for $time s (log: $t/fuzz.log)"
  "$t/fuzz/tgafuzz" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
    -max_len=90000 -print_final_stats=1 -dict="$root/fuzz/tgafuzz.dict" \
    -artifact_prefix="$t/crashes/" \
    "$t/corpus" "$t/seeds" "${corpus_inputs[@]}" \
    "$root/fuzz/regressions" >"$t/fuzz.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for a in $arches; do
  wait "${pids[$i]}" || status=1
  i=$((i + 1))
  t=$(tree_of "$a")
  log=$t/fuzz.log
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  crashes=$(ls "$t/crashes" 2>/dev/null | wc -l)
  echo "== fuzz: $a: ${execs:-?} executions (${rate:-?}/s), cov ${cov:-?}," \
    "ft ${ft:-?}, corpus $(ls "$t/corpus" | wc -l) inputs," \
    "$crashes crash files in $t/crashes"
  if grep -q 'tgafuzz: .*broken promises\|ERROR: \(libFuzzer\|AddressSanitizer\)\|runtime error' "$log"; then
    grep -A12 'tgafuzz: .*broken promises\|ERROR: \(libFuzzer\|AddressSanitizer\)\|runtime error' "$log" | head -40 >&2
    status=1
  fi
done
exit $status
