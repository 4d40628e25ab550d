#!/usr/bin/env bash
# The plug-in and the host SDK build with a compiler alone: with every
# TGA_BUILD_* option off, a tree configures with every outside package out
# of reach, builds, installs and packs the plug-in and the SDK, and holds
# nothing of the other parts.
#
# Configures SOURCE for ABI in the scratch folder WORK (emptied first) with
# the options off, each package the other parts use disabled
# (CMAKE_DISABLE_FIND_PACKAGE_<Pkg>) and the system's prefixes hidden from
# every find_* call (CMAKE_IGNORE_PREFIX_PATH, which libdeflate's
# find_library meets too). Then:
#   - the tree defines the plug-in, the SDK and no target of the other parts;
#   - it builds (at -O0: only what builds is in question here);
#   - `cmake --install` puts the plug-in, the SDK, the headers, the
#     pkg-config file and the CMake package in place, and no tgaread;
#   - CPack makes the tgasrc and tgasrc-dev packages and no tgaread package.
#
# Usage: bare_build_test.sh SOURCE ABI WORK
# Builds with CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the CPUs it may
# use). Exit status: 0 held; 1 a check failed.
set -uo pipefail
export LC_ALL=C
me=bare_build_test
[ $# -eq 3 ] || { echo "usage: $me SOURCE ABI WORK" >&2; exit 2; }
source=$1 abi=$2 work=$3

# What the other parts find (tools/, tests/, bench/): none may be needed.
PACKAGES=(GTest benchmark PNG ZLIB CLI11 nlohmann_json Threads)
# Targets of the other parts, none of which may be defined.
FOREIGN=(tgawriter tgasrc_rig testprograms tgaread tgademo tgabench
  tgafuzz_replay)

failures=0
fail() {
  echo "$me: FAIL: $*" >&2
  failures=$((failures + 1))
}
log=$work.log
quietly() { # quietly COMMAND...: its output only when it fails
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

rm -rf "$work" && mkdir -p "$work" || exit 1
tree=$work/build
disabled=()
for p in "${PACKAGES[@]}"; do disabled+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON"); done
quietly cmake -S "$source" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$abi.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DTGA_BUILD_TOOLS=OFF -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_BENCH=OFF \
  -DTGA_BUILD_FUZZ=OFF "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/" "${disabled[@]}" ||
  { fail "with every option off and no outside package, the tree does not configure"; exit 1; }

targets=$(cmake --build "$tree" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for t in tgasrc tgasrc_sdk; do
  grep -qx "$t" <<<"$targets" || fail "the tree has no target $t"
done
for t in "${FOREIGN[@]}"; do
  grep -qx "$t" <<<"$targets" && fail "with every option off, the tree still defines $t"
done

quietly cmake --build "$tree" || { fail "the plug-in and the SDK do not build"; exit 1; }

stage=$work/stage
quietly env DESTDIR="$stage" cmake --install "$tree" --prefix /usr ||
  { fail "cmake --install fails"; exit 1; }
lib=/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[^=]*=//p' "$tree/CMakeCache.txt")
for f in "$lib/tgasrc/tgasrc.so" "$lib/libtgasrc_sdk.a" /usr/include/tgasrc/tgasrc.h \
  /usr/include/tgasrc/decode.h "$lib/pkgconfig/tgasrc.pc" \
  "$lib/cmake/tgasrc/tgasrcConfig.cmake"; do
  [ -f "$stage$f" ] || fail "cmake --install puts no $f"
done
[ -e "$stage/usr/bin/tgaread" ] && fail "cmake --install puts tgaread, which is not built"

packages=$work/packages
(cd "$tree" && quietly cpack -G DEB -B "$packages") || { fail "CPack fails"; exit 1; }
made=$(find "$packages" -maxdepth 1 -name '*.deb' -printf '%f\n' | sed 's/_.*//' | sort |
  tr '\n' ' ')
[ "$made" = "tgasrc tgasrc-dev " ] ||
  fail "CPack makes the packages ${made:-(none)}, not tgasrc and tgasrc-dev alone"

[ $failures -eq 0 ] || exit 1
rm -rf "$work" "$log"
echo "$me: with every option off and no outside package, the plug-in and the SDK configure, build, install and pack ($abi)"
