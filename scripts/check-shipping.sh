#!/usr/bin/env bash
# make check's shipping steps. Each compares hosts on the same inputs: the
# demo's samples (written by the tree's tgademo) and every file of the
# shared corpus when there is one (TGA_CORPUS_DIR, else ../shared/corpus
# beside the source tree; without one those comparisons are skipped, and
# the step says so).
#
#   install   for the build tree of one ABI: installs it with DESTDIR into
#             WORK/root (prefix /usr/local); compiles each installed header
#             on its own; builds the example host examples/tga2ppm.c from
#             that tree alone, once with pkg-config and once with CMake's
#             find_package(tgasrc); runs the installed tgaread, which must
#             find the installed plug-in by itself, and both builds of the
#             example on every input: the example's PPM must equal
#             tgaread's (`tgaread convert FILE out.ppm`), and it must fail
#             where tgaread fails.
#   package   for the build tree of one ABI: runs lintian on its three
#             Debian packages in DEBDIR (errors fail), unpacks them with
#             dpkg-deb -x into WORK/root, holds the unpacked plug-in to the
#             link contract and its version, and runs the unpacked tgaread
#             on every input: its exit status, its `info --json` and its
#             PPM must equal those of the build tree's tgaread.
#
# Usage: check-shipping.sh install ABI BUILD_TREE WORK
#        check-shipping.sh package ABI BUILD_TREE WORK DEBDIR
# Exit status: 0 all held; 1 a check failed; 2 wrong usage or something
# missing (TGA_CORPUS_DIR naming no corpus among them).
set -euo pipefail
export LC_ALL=C
me=check-shipping
root_dir=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $me install ABI BUILD_TREE WORK" >&2
  echo "       $me package ABI BUILD_TREE WORK DEBDIR" >&2
  exit 2
}
[ $# -ge 4 ] || usage
step=$1
case $step:$# in
install:4) abi=$2 tree=$3 work=$4 ;;
package:5) abi=$2 tree=$3 work=$4 debdir=$(realpath -m "$5") ;;
*) usage ;;
esac
# Absolute: the programs run from elsewhere and report what they load.
tree=$(realpath -m "$tree") work=$(realpath -m "$work")
mflag_of() { case $1 in x86_64) echo -m64 ;; i386) echo -m32 ;; esac; }
deb_arch_of() { case $1 in x86_64) echo amd64 ;; i386) echo i386 ;; esac; }
case $abi in
x86_64 | i386) mflag=$(mflag_of "$abi") deb_arch=$(deb_arch_of "$abi") ;;
*) usage ;;
esac
who=$abi # what the messages name

cached() { # cached NAME [TREE]: a value from a tree's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "${2:-$tree}/CMakeCache.txt"
}
[ -f "$tree/CMakeCache.txt" ] || { echo "$me: $tree is no build tree" >&2; exit 2; }
version=$(cached CMAKE_PROJECT_VERSION)
libdir=$(cached CMAKE_INSTALL_LIBDIR)

# The shared corpus, as the tests find it (testing/corpus.h).
corpus_default=$root_dir/../shared/corpus
if [ -n "${TGA_CORPUS_DIR:-}" ]; then
  corpus=$TGA_CORPUS_DIR
  if [ ! -f "$corpus/MANIFEST.tsv" ]; then
    echo "$me: TGA_CORPUS_DIR is $corpus, which holds no MANIFEST.tsv" >&2
    exit 2
  fi
elif [ -f "$corpus_default/MANIFEST.tsv" ]; then
  corpus=$(realpath "$corpus_default")
else
  corpus=""
  echo "$me: $step: no shared corpus (TGA_CORPUS_DIR is not set and there is none at $(realpath -m "$corpus_default")): the comparisons on the corpus are skipped"
fi
corpus_files=()
if [ -n "$corpus" ]; then
  mapfile -t corpus_files < <(awk -F'\t' '!/^#/ && NF { print $1 }' "$corpus/MANIFEST.tsv")
  corpus_files=("${corpus_files[@]/#/$corpus/}")
fi

failures=0
fail() {
  echo "$me: $who: FAIL: $*" >&2
  failures=$((failures + 1))
}
need() { # need FILE...: each must exist
  for f in "$@"; do [ -e "$f" ] || fail "missing: ${f#$work/root}"; done
}
quietly() { # quietly COMMAND...: its output only when it fails
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
# The version line of TGAREAD must name the plug-in at PLUGIN.
expect_plugin() { # expect_plugin TGAREAD PLUGIN
  local line
  line=$("$1" --version 2>&1 | sed -n 2p) || true
  [ "$line" = "plug-in $version ($abi), loaded from $2" ] ||
    fail "$1 --version says \"$line\", not that it loaded $2"
}

rm -rf "$work"
mkdir -p "$work/out"
# The inputs: the demo's samples, then the corpus.
quietly "$tree/tgademo" --tgaread "$tree/tgaread" --out "$work/demo" ||
  { fail "tgademo could not write the samples"; exit 1; }
inputs=("$work/demo/samples"/*.tga "${corpus_files[@]}")
inputs_said="${#inputs[@]} inputs (the demo's $((${#inputs[@]} - ${#corpus_files[@]})) samples and ${#corpus_files[@]} corpus files)"

# compare_hosts TGAREAD EXAMPLE...: on every input, each EXAMPLE must exit
# as `TGAREAD convert` does and, where it succeeds, write its PPM. Adds the
# pictures compared to $compared.
compare_hosts() {
  local tgaread=$1 f status got how
  shift
  for f in "${inputs[@]}"; do
    status=0
    "$tgaread" convert "$f" "$work/out/tgaread.ppm" 2>/dev/null || status=$?
    for how in "$@"; do
      got=0
      "$how" "$f" "$work/out/example.ppm" 2>"$work/out/err" || got=$?
      if [ $got -ne $status ]; then
        fail "${f#$work/}: ${how##*/} exits $got, tgaread $status: $(cat "$work/out/err")"
      elif [ $status -eq 0 ]; then
        if cmp -s "$work/out/example.ppm" "$work/out/tgaread.ppm"; then
          compared=$((compared + 1))
        else
          fail "${f#$work/}: the PPM of ${how##*/} differs from tgaread's"
        fi
      fi
      rm -f "$work/out/example.ppm"
    done
    rm -f "$work/out/tgaread.ppm"
  done
}

if [ "$step" = install ]; then
  prefix=$work/root/usr/local
  DESTDIR=$work/root quietly cmake --install "$tree" --prefix /usr/local ||
    { fail "cmake --install failed"; exit 1; }
  need "$prefix/$libdir/tgasrc/tgasrc.so" "$prefix/bin/tgaread" \
    "$prefix/share/man/man1/tgaread.1.gz" "$prefix/include/tgasrc/tgasrc.h" \
    "$prefix/include/tgasrc/tga_explain.h" "$prefix/$libdir/libtgasrc_sdk.a" \
    "$prefix/$libdir/pkgconfig/tgasrc.pc" \
    "$prefix/$libdir/cmake/tgasrc/tgasrcConfig.cmake"
  expect_plugin "$prefix/bin/tgaread" "$prefix/$libdir/tgasrc/tgasrc.so"

  # pkg-config: the installed .pc alone says where the header, the SDK and
  # the plug-in are (the sysroot is the DESTDIR).
  pc() {
    PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$work/root \
      pkg-config "$@" tgasrc
  }
  [ "$(pc --modversion)" = "$version" ] || fail "pkg-config --modversion is not $version"
  [ "$(pc --variable=plugin)" = "$prefix/$libdir/tgasrc/tgasrc.so" ] ||
    fail "pkg-config --variable=plugin is $(pc --variable=plugin)"
  # shellcheck disable=SC2046 # the flags are words
  quietly "$(cached CMAKE_C_COMPILER)" $mflag -std=c99 -Wall -Wextra -Werror -pedantic-errors -O2 \
    -DTGASRC_PLUGIN="\"$(pc --variable=plugin)\"" \
    "$root_dir/examples/tga2ppm.c" $(pc --cflags --libs) \
    -o "$work/tga2ppm-pkgconfig" || fail "the example does not build with pkg-config"
  # Every installed header compiles on its own from the installed tree
  # (C++ for the SDK's; the boundary and the explainer as C too): none
  # needs a file that was not installed.
  for h in "$prefix/include/tgasrc"/*.h; do
    # shellcheck disable=SC2046
    quietly "$(cached CMAKE_CXX_COMPILER)" $mflag -std=c++17 -fsyntax-only \
      $(pc --cflags) -include "$h" -x c++ /dev/null ||
      fail "${h#$work/root} does not compile on its own as C++"
  done
  for h in tgasrc.h tga_explain.h; do
    # shellcheck disable=SC2046
    quietly "$(cached CMAKE_C_COMPILER)" $mflag -std=c99 -pedantic-errors \
      -fsyntax-only $(pc --cflags) -include "$h" -x c /dev/null ||
      fail "$h does not compile on its own as C99"
  done
  # CMake: find_package(tgasrc) in the installed tree.
  quietly cmake -S "$root_dir/examples" -B "$work/cmake-example" \
    -DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/$abi.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release &&
    quietly cmake --build "$work/cmake-example" &&
    cp "$work/cmake-example/tga2ppm" "$work/tga2ppm-cmake" ||
    fail "the example does not build with find_package(tgasrc)"
  [ $failures -eq 0 ] || exit 1

  compared=0
  compare_hosts "$prefix/bin/tgaread" "$work/tga2ppm-pkgconfig" "$work/tga2ppm-cmake"
  [ $compared -gt 0 ] || fail "no input was decoded, so nothing was compared"
  [ $failures -eq 0 ] || exit 1
  echo "$me: $abi: installed with DESTDIR; each header compiles alone; the example, built with pkg-config and with find_package, wrote tgaread's PPM for $((compared / 2)) of $inputs_said and failed where it failed"
  exit 0
fi

# package
debs=()
for p in tgasrc tgasrc-dev tgaread; do
  debs+=("$debdir/${p}_${version}_${deb_arch}.deb")
done
need "${debs[@]}"
[ $failures -eq 0 ] || exit 1
lintian_out=$(lintian --fail-on error "${debs[@]}" 2>&1) ||
  fail "lintian finds errors: $lintian_out"
for d in "${debs[@]}"; do
  dpkg-deb -x "$d" "$work/root" || fail "dpkg-deb -x $d failed"
done
prefix=$work/root/usr
plugin=$prefix/$libdir/tgasrc/tgasrc.so
need "$plugin" "$prefix/bin/tgaread" "$prefix/share/man/man1/tgaread.1.gz" \
  "$prefix/include/tgasrc/tgasrc.h" "$prefix/$libdir/libtgasrc_sdk.a" \
  "$prefix/$libdir/pkgconfig/tgasrc.pc" \
  "$prefix/$libdir/cmake/tgasrc/tgasrcConfig.cmake"
[ $failures -eq 0 ] || exit 1
# Stripped for the package, the plug-in still keeps its contract and note.
quietly "$root_dir/scripts/check-link.sh" --abi "$abi" "$plugin" ||
  fail "the packaged plug-in breaks the link contract"
grep -q '^prefix=/usr$' "$prefix/$libdir/pkgconfig/tgasrc.pc" ||
  fail "the packaged tgasrc.pc does not name the prefix /usr"
expect_plugin "$prefix/bin/tgaread" "$plugin"

# run TGAREAD NAME ARGS... FILE: its status, output and error as NAME.*
run() {
  local tgaread=$1 name=$2 status=0
  shift 2
  "$tgaread" "$@" >"$work/out/$name.out" 2>"$work/out/$name.err" || status=$?
  echo $status >"$work/out/$name.status"
}
compared=0
for f in "${inputs[@]}"; do
  for command in info convert; do
    for who in built unpacked; do
      tgaread=$tree/tgaread
      [ $who = unpacked ] && tgaread=$prefix/bin/tgaread
      if [ $command = info ]; then
        run "$tgaread" $who info --json "$f"
      else
        run "$tgaread" $who convert "$f" "$work/out/$who.ppm"
      fi
    done
    for part in status out err ppm; do
      [ -e "$work/out/built.$part" ] || continue
      cmp -s "$work/out/built.$part" "$work/out/unpacked.$part" ||
        fail "$f: tgaread $command: the unpacked tgaread's $part differs from the build tree's"
    done
    [ -e "$work/out/built.ppm" ] && compared=$((compared + 1))
    rm -f "$work/out"/*
  done
done
[ $compared -gt 0 ] || fail "no input was decoded, so no picture was compared"
[ $failures -eq 0 ] || exit 1
echo "$me: $abi: ${debs[*]##*/} pass lintian; unpacked, tgaread gives the build tree's answers on $inputs_said ($compared pictures)"
