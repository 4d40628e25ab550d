#!/usr/bin/env bash
# make check's shipping steps. Each compares hosts on the same inputs: the
# demo's samples (written by the tree's tgademo) and every file of the
# shared corpus when there is one (TGA_CORPUS_DIR, else ../shared/corpus
# beside the source tree; without one those comparisons are skipped, and
# the step says so).
#
#   install   for the build tree of one ABI: installs it with DESTDIR into
#             WORK/root (prefix /usr/local); checks that README.md names
#             every installed header; compiles each installed header on its
#             own; builds the example host examples/tga2ppm.c from
#             that tree alone, once with pkg-config and once with CMake's
#             find_package(tgasrc); runs the installed tgaread, which must
#             find the installed plug-in by itself, and both builds of the
#             example on every input: the example's PPM must equal
#             tgaread's (`tgaread convert --no-mirror FILE out.ppm`: the
#             rows as the plug-in delivers them, as the example writes
#             them), and it must fail where tgaread fails.
#   package   for the build tree of one ABI: runs lintian on its three
#             Debian packages in DEBDIR (errors fail), unpacks them with
#             dpkg-deb -x into WORK/root, holds the unpacked plug-in to the
#             link contract and its version, and runs the unpacked tgaread
#             on every input: its exit status, its `info --json` and its
#             PPM must equal those of the build tree's tgaread.
#   together  for the trees BUILD/x86_64 and BUILD/i386: installs the six
#             packages in DEBDIR with dpkg into a scratch root WORK/root
#             (its own database in WORK/admin; the system's is never
#             touched), one ABI's set and then the other's over it, in
#             both orders. The second set must keep the first (both
#             plug-ins and SDKs stay; the shared files are the same), and
#             tgaread, now of the second ABI, must find its own plug-in;
#             the example host of each installed ABI, built with
#             pkg-config against that root, must write tgaread's PPM on
#             every input. Purging all six must leave the root empty.
#   uninstall for the trees BUILD/x86_64 and BUILD/i386: `make install`
#             with DESTDIR WORK/root and a prefix of its own, then `make
#             uninstall` with the same: every file installed must go, and
#             the project's own folders with them, while a file of someone
#             else's in a shared folder stays.
#
# Usage: check-shipping.sh install ABI BUILD_TREE WORK
#        check-shipping.sh package ABI BUILD_TREE WORK DEBDIR
#        check-shipping.sh together BUILD WORK DEBDIR
#        check-shipping.sh uninstall BUILD WORK
# Exit status: 0 all held; 1 a check failed; 2 wrong usage or something
# missing (TGA_CORPUS_DIR naming no corpus among them).
set -euo pipefail
export LC_ALL=C
me=check-shipping
root_dir=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $me install ABI BUILD_TREE WORK" >&2
  echo "       $me package ABI BUILD_TREE WORK DEBDIR" >&2
  echo "       $me together BUILD WORK DEBDIR" >&2
  echo "       $me uninstall BUILD WORK" >&2
  exit 2
}
[ $# -ge 3 ] || usage
step=$1
case $step:$# in
uninstall:3) abi=x86_64 build=$(realpath -m "$2") work=$3 tree=$build/$abi ;;
install:4) abi=$2 tree=$3 work=$4 ;;
package:5) abi=$2 tree=$3 work=$4 debdir=$(realpath -m "$5") ;;
together:4) abi=x86_64 build=$(realpath -m "$2") work=$3 debdir=$(realpath -m "$4")
  tree=$build/$abi ;;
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
case $step in together | uninstall) who=$step ;; esac

cached() { # cached NAME [TREE]: a value from a tree's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "${2:-$tree}/CMakeCache.txt"
}
[ -f "$tree/CMakeCache.txt" ] || { echo "$me: $tree is no build tree" >&2; exit 2; }
version=$(cached CMAKE_PROJECT_VERSION)
libdir=$(cached CMAKE_INSTALL_LIBDIR)

# The shared corpus, as the tests find it (testing/corpus.h).
corpus_default=$root_dir/../shared/corpus corpus=""
if [ "$step" = uninstall ]; then
  : # compares no hosts
elif [ -n "${TGA_CORPUS_DIR:-}" ]; then
  corpus=$TGA_CORPUS_DIR
  if [ ! -f "$corpus/MANIFEST.tsv" ]; then
    echo "$me: TGA_CORPUS_DIR is $corpus, which holds no MANIFEST.tsv" >&2
    exit 2
  fi
elif [ -f "$corpus_default/MANIFEST.tsv" ]; then
  corpus=$(realpath "$corpus_default")
else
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
  for f in "$@"; do [ -e "$f" ] || fail "missing: ${f#"$work"/root}"; done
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
# The version line of TGAREAD must name the plug-in of ABI (this step's by
# default) at PLUGIN.
expect_plugin() { # expect_plugin TGAREAD PLUGIN [ABI]
  local line
  line=$("$1" --version 2>&1 | sed -n 2p) || true
  [ "$line" = "plug-in $version (${3:-$abi}), loaded from $2" ] ||
    fail "$1 --version says \"$line\", not that it loaded $2"
}

rm -rf "$work"
mkdir -p "$work/out"

if [ "$step" = uninstall ]; then
  prefix=/opt/local
  root=$work/root$prefix
  mkdir -p "$root/bin" "$root/include"
  echo "not ours" >"$root/bin/someone-elses"
  mk() { # mk TARGET: make TARGET of this checkout, into WORK/root
    quietly make -C "$root_dir" --no-print-directory "$1" BUILD="$build" \
      DESTDIR="$work/root" PREFIX="$prefix"
  }
  mk install || { fail "make install failed"; exit 1; }
  need "$root/bin/tgaread" "$root/include/tgasrc/tgasrc.h" \
    "$root/lib/x86_64-linux-gnu/tgasrc/tgasrc.so" "$root/lib/i386-linux-gnu/tgasrc/tgasrc.so" \
    "$root/lib/i386-linux-gnu/libtgasrc_sdk.a"
  installed=$(find "$work/root" ! -type d | wc -l)
  said=$(make -C "$root_dir" --no-print-directory uninstall BUILD="$build" \
    DESTDIR="$work/root" PREFIX="$prefix" 2>&1) || fail "make uninstall failed: $said"
  left=$(cd "$work/root" && find . ! -type d)
  [ "$left" = ".$prefix/bin/someone-elses" ] ||
    fail "after make uninstall, WORK/root holds other files than someone else's: $left"
  ours=$(cd "$work/root" && find . -type d \( -name 'tgasrc*' -o -name tgaread \))
  [ -z "$ours" ] || fail "after make uninstall, the project's folders remain: $ours"
  [ "$said" = "make uninstall: removed $((installed - 1)) files from $work/root$prefix" ] ||
    fail "make uninstall says \"$said\", not that it removed the $((installed - 1)) files installed"
  [ $failures -eq 0 ] || exit 1
  echo "$me: make install put $((installed - 1)) files of both ABIs under DESTDIR and a prefix of its own; make uninstall removed them all and the project's folders, and left someone else's file"
  exit 0
fi
# The inputs: the demo's samples, then the corpus.
quietly "$tree/tgademo" --tgaread "$tree/tgaread" --out "$work/demo" ||
  { fail "tgademo could not write the samples"; exit 1; }
inputs=("$work/demo/samples"/*.tga "${corpus_files[@]}")
inputs_said="${#inputs[@]} inputs (the demo's $((${#inputs[@]} - ${#corpus_files[@]})) samples and ${#corpus_files[@]} corpus files)"

# compare_hosts TGAREAD EXAMPLE...: on every input, each EXAMPLE must exit
# as `TGAREAD convert --no-mirror` does and, where it succeeds, write its
# PPM. Adds the pictures compared to $compared.
compare_hosts() {
  local tgaread=$1 f status got how
  shift
  for f in "${inputs[@]}"; do
    status=0
    "$tgaread" convert --no-mirror "$f" "$work/out/tgaread.ppm" 2>/dev/null ||
      status=$?
    for how in "$@"; do
      got=0
      "$how" "$f" "$work/out/example.ppm" 2>"$work/out/err" || got=$?
      if [ $got -ne $status ]; then
        fail "${f#"$work"/}: ${how##*/} exits $got, tgaread $status: $(cat "$work/out/err")"
      elif [ $status -eq 0 ]; then
        if cmp -s "$work/out/example.ppm" "$work/out/tgaread.ppm"; then
          compared=$((compared + 1))
        else
          fail "${f#"$work"/}: the PPM of ${how##*/} differs from tgaread's"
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
  # The README's table of the layout names every installed header.
  listed=$(sed -n 's/^| `include\/tgasrc\/` | //p' "$root_dir/README.md" |
    grep -o '`[A-Za-z0-9_]*\.h`' | tr -d '`' | sort | tr '\n' ' ')
  headers=$(cd "$prefix/include/tgasrc" && printf '%s\n' *.h | sort | tr '\n' ' ')
  [ "$listed" = "$headers" ] ||
    fail "README.md lists the installed headers as \"$listed\", but \"$headers\" are installed"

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

# debs_of ABI: that ABI's three packages
debs_of() {
  local p
  for p in tgasrc tgasrc-dev tgaread; do
    echo "$debdir/${p}_${version}_$(deb_arch_of "$1").deb"
  done
}

if [ "$step" = together ]; then
  abis=(x86_64 i386)
  for a in "${abis[@]}"; do
    [ -f "$build/$a/CMakeCache.txt" ] || { echo "$me: $build/$a is no build tree" >&2; exit 2; }
    mapfile -t d < <(debs_of "$a")
    need "${d[@]}"
  done
  [ $failures -eq 0 ] || exit 1
  inst=$work/root admin=$work/admin
  mkdir -p "$inst" "$admin/updates" "$admin/info"
  : >"$admin/status"
  # dpkg on the scratch root and its own database. The packages' libraries
  # (libc6, libpng16-16, ...) are not in that database, so unmet
  # dependencies are allowed; those among the six are checked below.
  # dpkg looks for ldconfig in PATH.
  sdpkg() {
    PATH=$PATH:/usr/sbin:/sbin dpkg --instdir="$inst" --admindir="$admin" \
      --log="$work/dpkg.log" --force-not-root --force-depends "$@"
  }
  native=$(dpkg --print-architecture)
  for a in "${abis[@]}"; do
    [ "$(deb_arch_of "$a")" = "$native" ] || sdpkg --add-architecture "$(deb_arch_of "$a")"
  done
  installed() { # the packages installed in the scratch root
    dpkg-query --admindir="$admin" -W \
      -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' 2>/dev/null |
      awk '$1 == "ii" { print $2 }' | sort | tr '\n' ' '
  }
  # install_set ABI: that ABI's three packages, over what is there
  install_set() {
    local out
    mapfile -t d < <(debs_of "$1")
    if ! out=$(sdpkg -i "${d[@]}" 2>&1); then
      fail "dpkg -i of the $1 packages failed: $(grep -v -e 'depends on' \
        -e 'dependency problems' -e 'is not installed' -e '^$' <<<"$out")"
      return 1
    fi
    if grep -q 'depends on tgasrc' <<<"$out"; then
      fail "after the $1 packages, a dependency among the six is not met: $(grep 'depends on tgasrc' <<<"$out")"
    fi
  }
  pc_of() { # pc_of ABI ARGS...: pkg-config on that ABI's tgasrc.pc in the root
    local a=$1
    shift
    PKG_CONFIG_LIBDIR=$inst/usr/$(cached CMAKE_INSTALL_LIBDIR "$build/$a")/pkgconfig \
      PKG_CONFIG_SYSROOT_DIR=$inst pkg-config "$@" tgasrc
  }
  # build_example ABI: the example host, built against that ABI's packages
  # once they are installed, as WORK/tga2ppm-ABI
  build_example() {
    [ -x "$work/tga2ppm-$1" ] && return 0
    # shellcheck disable=SC2046 # the flags are words
    quietly "$(cached CMAKE_C_COMPILER "$build/$1")" "$(mflag_of "$1")" -std=c99 \
      -Wall -Wextra -Werror -pedantic-errors -O2 \
      -DTGASRC_PLUGIN="\"$(pc_of "$1" --variable=plugin)\"" \
      "$root_dir/examples/tga2ppm.c" $(pc_of "$1" --cflags --libs) \
      -o "$work/tga2ppm-$1" || fail "the example does not build against the $1 packages"
  }
  # stage ABI...: the checks once the sets of ABI... are installed, in order
  stage() {
    local a last=${*: -1} want=() wanted examples=()
    for a in "$@"; do
      want+=("tgasrc:$(deb_arch_of "$a")" "tgasrc-dev:$(deb_arch_of "$a")")
      build_example "$a"
      examples+=("$work/tga2ppm-$a")
    done
    want+=("tgaread:$(deb_arch_of "$last")")
    wanted=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
    [ "$(installed)" = "$wanted" ] ||
      fail "after the $* packages dpkg holds \"$(installed)\", not \"$wanted\""
    expect_plugin "$inst/usr/bin/tgaread" \
      "$inst/usr/$(cached CMAKE_INSTALL_LIBDIR "$build/$last")/tgasrc/tgasrc.so" "$last"
    [ $failures -eq 0 ] || return 1
    compare_hosts "$inst/usr/bin/tgaread" "${examples[@]}"
  }
  compared=0
  for order in "x86_64 i386" "i386 x86_64"; do
    read -r first second <<<"$order"
    install_set "$first" && stage "$first" &&
      install_set "$second" && stage "$first" "$second" || exit 1
    # Purged, nothing of the six remains.
    purge_out=$(sdpkg --purge tgaread tgasrc-dev:amd64 tgasrc-dev:i386 \
      tgasrc:amd64 tgasrc:i386 2>&1) || fail "dpkg --purge failed: $purge_out"
    [ -z "$(installed)" ] || fail "after the purge dpkg still holds $(installed)"
    left=$(cd "$inst" && find . -mindepth 1 | head -5)
    [ -z "$left" ] || fail "after the purge the root still holds: $left"
    [ $failures -eq 0 ] || exit 1
  done
  echo "$me: the $(deb_arch_of "${abis[0]}") and $(deb_arch_of "${abis[1]}") packages install together in either order; each time tgaread runs with its own plug-in and the example host of each installed ABI wrote its PPM ($compared runs on $inputs_said); purged, nothing remains"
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
