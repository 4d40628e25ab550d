#!/usr/bin/env bash
# Checks the link contract of a built plug-in:
#   - it is an ELF shared object (of the given ABI, with --abi);
#   - its dynamic symbol table defines exactly startSrcTGA, getTGAobject and
#     shutDownTGAsrc, unmangled functions, and nothing else;
#   - it imports nothing but memcpy, memmove and memset (weak imports too);
#   - it needs no shared library at all (so neither libstdc++ nor libgcc_s);
#   - it has no text relocations;
#   - it has no initialisation or finalisation work (no static constructors
#     or destructors: no DT_INIT/DT_FINI entries, no .init_array, .fini_array,
#     .preinit_array, .ctors or .dtors content).
#
# Usage: check-link.sh [--abi i386|x86_64] [--entry NAME]... PLUGIN.so
#   --entry  a function the host calls through a pointer the plug-in hands
#            out, by its demangled name (e.g. tga::readTGArow); an i386
#            object must align the stack in it as in the exports
# Prints one line per violation; exit 0 when the contract holds, 1 when it
# is broken, 2 on a usage error or when the file cannot be read.
set -euo pipefail
export LC_ALL=C

me=check-link
usage() {
  echo "usage: $me [--abi i386|x86_64] [--entry NAME]... PLUGIN.so" >&2
  exit 2
}

abi=""
entries=()
while [ $# -gt 1 ]; do
  case $1 in
  --abi) [ $# -ge 3 ] || usage; abi=$2; shift 2 ;;
  --entry) [ $# -ge 3 ] || usage; entries+=("$2"); shift 2 ;;
  *) usage ;;
  esac
done
[ $# -eq 1 ] || usage
so=$1

if ! command -v readelf >/dev/null; then
  echo "$me: readelf not found (install binutils)" >&2
  exit 2
fi
if [ ! -r "$so" ]; then
  echo "$me: $so: no such file or not readable" >&2
  exit 2
fi
if ! header=$(readelf -h "$so" 2>&1); then
  echo "$me: $so: not an ELF file: $header" >&2
  exit 2
fi

exports=(startSrcTGA getTGAobject shutDownTGAsrc)
imports=(memcpy memmove memset)
violations=0
violation() {
  echo "$me: $so: $*"
  violations=$((violations + 1))
}
in_list() { # in_list WORD LIST...
  local w=$1
  shift
  for x in "$@"; do [ "$x" = "$w" ] && return 0; done
  return 1
}

# ELF type and ABI.
type=$(awk -F: '$1 ~ /^ *Type$/ {sub(/^ */, "", $2); print $2}' <<<"$header")
case $type in
DYN*) ;;
*) violation "is not a shared object (ELF type: $type)" ;;
esac
if [ -n "$abi" ]; then
  class=$(awk -F: '$1 ~ /^ *Class$/ {gsub(/ /, "", $2); print $2}' <<<"$header")
  machine=$(awk -F: '$1 ~ /^ *Machine$/ {sub(/^ */, "", $2); print $2}' <<<"$header")
  case $abi in
  i386) want_class=ELF32 want_machine="Intel 80386" ;;
  x86_64) want_class=ELF64 want_machine="Advanced Micro Devices X86-64" ;;
  *) usage ;;
  esac
  if [ "$class" != "$want_class" ] || [ "$machine" != "$want_machine" ]; then
    violation "is $class $machine, not the $abi ABI ($want_class $want_machine)"
  fi
fi

# Dynamic symbols: "Num: Value Size Type Bind Vis Ndx Name[@version]".
# Entry 0 is the null symbol; section symbols carry no name.
found=()
while read -r _ _ _ stype bind vis ndx name; do
  [ -n "${name:-}" ] || continue
  base=${name%%@*}
  if [ "$ndx" = "UND" ]; then
    if ! in_list "$base" "${imports[@]}"; then
      violation "imports $name ($bind $stype); only ${imports[*]} may be imported"
    fi
    continue
  fi
  [ "$bind" = "LOCAL" ] && continue
  if in_list "$base" "${exports[@]}"; then
    found+=("$base")
    [ "$stype" = "FUNC" ] || violation "exports $name as $stype, not as a function"
    [ "$bind" = "GLOBAL" ] || violation "exports $name with $bind binding, not GLOBAL"
    [ "$name" = "$base" ] || violation "exports $name with a version; expected plain $base"
  else
    violation "exports $name ($bind $stype); only ${exports[*]} may be exported"
  fi
done < <(readelf --dyn-syms -W "$so" | awk '$1 ~ /^[0-9]+:$/')
for e in "${exports[@]}"; do
  in_list "$e" "${found[@]+"${found[@]}"}" || violation "does not export $e"
done

# Dynamic section: needed libraries, text relocations, init/fini work.
dynamic=$(readelf -d -W "$so")
while read -r lib; do
  case $lib in
  libstdc++*) violation "needs $lib: the C++ runtime must not be linked" ;;
  libgcc_s*) violation "needs $lib: the compiler's runtime must not be linked" ;;
  *) violation "needs $lib: the plug-in must need no shared library" ;;
  esac
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
if grep -q '(TEXTREL)' <<<"$dynamic" || grep -E '\(FLAGS\)' <<<"$dynamic" | grep -q TEXTREL; then
  violation "has text relocations (TEXTREL): code must be position-independent"
fi
for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY; do
  if grep -q "($tag)" <<<"$dynamic"; then
    violation "has a DT_$tag entry: the plug-in must have no initialisation or finalisation work"
  fi
done

# Sections with constructor or destructor tables ("[Nr] Name Type Addr Off
# Size ..."; the bracketed number may hold a space, so count from the name).
while read -r sname ssize; do
  if [ $((16#$ssize)) -ne 0 ]; then
    violation "has a non-empty $sname section (0x$ssize bytes): static constructors or destructors"
  fi
done < <(readelf -S -W "$so" | sed 's/^ *\[ *[0-9]*\] *//' |
  awk '$1 ~ /^\.(init_array|fini_array|preinit_array|ctors|dtors)$/ {print $1, $5}')

# Stack alignment of an i386 object. The original i386 ABI promises a
# callee 4-byte stack alignment; today's compilers assume 16 in every
# function, and nothing in the object records which assumption it was
# compiled under, so the code is read: every function the host calls must
# align its own frame (and $-16,%esp) before it calls anything but the
# thunk that finds the position-independent code's global offset table, and
# before it touches a 16-byte stack slot; one that does neither (a leaf
# that keeps nothing on the stack) needs no alignment. Those are the three exports (from the
# dynamic symbol table) and each function named by --entry (the ones the
# source hands out by pointer, looked up in the symbol table by their
# demangled name); behind an aligned entry the code may keep 16.
elf_class=$(awk -F: '$1 ~ /^ *Class$/ {gsub(/ /, "", $2); print $2}' <<<"$header")
if [ "$elf_class" = ELF32 ]; then
  if ! command -v objdump >/dev/null; then
    echo "$me: objdump not found (install binutils)" >&2
    exit 2
  fi
  disassembly=$(objdump -d -C --no-show-raw-insn "$so")
  # An export that is missing is reported above already.
  for fn in "${found[@]+"${found[@]}"}" "${entries[@]+"${entries[@]}"}"; do
    verdict=$(awk -v want="$fn" '
      function early(what) { print what; done = 1; exit }
      /^[0-9a-f]+ <.*>:$/ {
        name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
        sub(/\(.*$/, "", name)
        if (inside) exit
        inside = (name == want); if (inside) found = 1; next
      }
      inside && NF > 1 {
        if (aligned) next
        if ($0 ~ /and +\$0xfffffff0,%esp/) { aligned = 1; next }
        # A call is the thunk (named, or in a stripped object known by the
        # "add $GOT,%reg" that follows it) or it comes before the alignment.
        if (pending != "") {
          if ($2 != "add" || $3 !~ /^\$0x[0-9a-f]+,%e[a-d]x$/) early("calls " pending " first")
          pending = ""
        }
        if ($2 == "call" && $0 !~ /__x86\.get_pc_thunk/) pending = $3 " " $4
        # A jump out of the function is a call that does not come back.
        if ($2 == "jmp" && index($0, "<" want "+") == 0) early("jumps to " $3 " " $4 " first")
        if ($0 ~ /%xmm/ && $0 ~ /\((%esp|%ebp)[,)]/ &&
            $2 !~ /^(movups|movupd|movdqu|lddqu|movq|movd|movss|movsd|movlps|movhps|movlpd|movhpd|pinsr.|pextr.)$/)
          early("uses a 16-byte stack slot first: " $2 " " $3)
      }
      END { if (!found) print "missing"; else if (!done) print "ok" }' <<<"$disassembly")
    case $verdict in
    ok) ;;
    missing) violation "has no function $fn to check for stack alignment" ;;
    *) violation "assumes a 16-byte aligned stack on entry: $fn does not align its frame ($verdict); an i386 host may call it with 4-byte alignment" ;;
    esac
  done
fi

if [ $violations -ne 0 ]; then
  echo "$me: $so: $violations violation(s) of the link contract"
  exit 1
fi
echo "$me: $so: link contract holds (exports ${exports[*]}; imports at most ${imports[*]})"
