#!/usr/bin/env bash
# Builds the libFuzzer targets for each ABI (clang, address and undefined
# behaviour sanitizers) and runs them all at once for FUZZ_TIME seconds:
# the plug-in's (tgafuzz) and the SDK metadata reader's (tgafuzz_metadata).
# Used by `make fuzz`; see fuzz/README.md.
#
# Environment:
#   FUZZ_TIME       seconds of fuzzing per ABI and target (default 600)
#   FUZZ_ARCHES     ABIs to fuzz (default "x86_64 i386")
#   FUZZ_TARGETS    targets to run (default "plugin metadata")
#   FUZZ_TREE       build tree of an ABI, ARCH standing for its name
#                   (default build/fuzz-ARCH)
#   TGA_CORPUS_DIR  the shared corpus, whose truevision/ and gimp/ join the
#                   fuzzer's inputs (default ../shared/corpus beside the
#                   source tree; without one it fuzzes from the seeds and
#                   regressions)
#   JOBS            build jobs (default nproc)
#
# Each tree keeps, for the plug-in's target, corpus/ (what the fuzzer
# found, grown across runs), seeds/ (generated anew each run), crashes/
# and fuzz.log; for the metadata target corpus-meta/, seeds-meta/,
# crashes-meta/ and fuzz-meta.log.
# Exit status: 0 no crash, 1 a crash or a broken promise was found (its
# input is in crashes/), 2 a build or usage failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
time=${FUZZ_TIME:-600}
arches=${FUZZ_ARCHES:-x86_64 i386}
targets=${FUZZ_TARGETS:-plugin metadata}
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

# Each target: its binary, the command that writes its seeds into a
# folder, its dictionary and the suffix of its folders and log.
declare -A binary=([plugin]=tgafuzz [metadata]=tgafuzz_metadata)
declare -A seeder=([plugin]="tgafuzz_seeds" [metadata]="tgafuzz_metadata_replay --write-seeds")
declare -A dict=([plugin]=tgafuzz.dict [metadata]=metadata.dict)
declare -A suffix=([plugin]="" [metadata]="-meta")
for g in $targets; do
  if [ -z "${binary[$g]:-}" ]; then
    echo "fuzz: FUZZ_TARGETS names '$g'; the targets are: ${!binary[*]}" >&2
    exit 2
  fi
done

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
  for g in $targets; do
    seeds=(${seeder[$g]})
    cmake --build "$t" -j "$jobs" --target "${binary[$g]}" "${seeds[0]}" || exit 2
    x=${suffix[$g]}
    mkdir -p "$t/corpus$x" "$t/crashes$x"
    rm -rf "$t/seeds$x"
    "$t/fuzz/${seeds[0]}" "${seeds[@]:1}" "$t/seeds$x" >/dev/null || exit 2
  done
done

pids=()
runs=()
for a in $arches; do
  t=$(tree_of "$a")
  for g in $targets; do
    x=${suffix[$g]}
    echo "== fuzz: $a ${binary[$g]} for $time s (log: $t/fuzz$x.log)"
    "$t/fuzz/${binary[$g]}" -max_total_time="$time" -timeout=10 \
      -rss_limit_mb=2048 -max_len=90000 -print_final_stats=1 \
      -dict="$root/fuzz/${dict[$g]}" -artifact_prefix="$t/crashes$x/" \
      "$t/corpus$x" "$t/seeds$x" "${corpus_inputs[@]}" \
      "$root/fuzz/regressions" >"$t/fuzz$x.log" 2>&1 &
    pids+=($!)
    runs+=("$a $g")
  done
done

status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  read -r a g <<<"${runs[$i]}"
  t=$(tree_of "$a")
  x=${suffix[$g]}
  log=$t/fuzz$x.log
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  crashes=$(ls "$t/crashes$x" 2>/dev/null | wc -l)
  echo "== fuzz: $a ${binary[$g]}: ${execs:-?} executions (${rate:-?}/s)," \
    "cov ${cov:-?}, ft ${ft:-?}, corpus $(ls "$t/corpus$x" | wc -l) inputs," \
    "$crashes crash files in $t/crashes$x"
  found='tgafuzz[a-z_]*: .*broken promise\|ERROR: \(libFuzzer\|AddressSanitizer\)\|runtime error'
  if grep -q "$found" "$log"; then
    grep -A12 "$found" "$log" | head -40 >&2
    status=1
  fi
done
exit $status
