#!/usr/bin/env bash
# The version, from the one place the build takes it: the plug-in carries
# it in its ELF note (seen here with readelf, independently of the SDK's
# reader), and tgaread --version names its own and the loaded plug-in's,
# for a plug-in named with --plugin and for the one it finds by itself in
# an installed layout (bin/ and lib/<multiarch>/tgasrc/); a plug-in
# without the note is said to record none, and one that cannot be loaded
# fails the command.
# Usage: version_test.sh VERSION ABI MULTIARCH PLUGIN TGAREAD NOTELESS_PLUGIN
set -uo pipefail
[ $# -eq 6 ] || { echo "usage: $0 VERSION ABI MULTIARCH PLUGIN TGAREAD NOTELESS" >&2; exit 2; }
version=$1 abi=$2 multiarch=$3 plugin=$4 tgaread=$5 noteless=$6
export LC_ALL=C
failures=0
fail() {
  echo "version_test: FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_out() { # expect_out WHAT WANTED GOT
  [ "$2" = "$3" ] || fail "$1: expected \"$2\", got \"$3\""
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The note as readelf sees it: owner tgasrc, NT_VERSION, the version's
# bytes and a NUL.
hex=$(printf '%s' "$version" | od -An -tx1 | tr -s ' \n' ' ')
notes=$(readelf -n -W "$plugin")
grep -A1 -E '^[[:space:]]+tgasrc[[:space:]]+0x[0-9a-f]+[[:space:]]+NT_VERSION' <<<"$notes" |
  grep -q "description data:${hex}00" ||
  fail "readelf -n $plugin shows no tgasrc NT_VERSION note of \"$version\": $notes"

run() { # run ARGS...: sets out, err, rc
  out=$("$@" 2>"$tmp/err")
  rc=$?
  err=$(cat "$tmp/err")
}

run "$tgaread" --plugin "$plugin" --version
expect_out "--version status" 0 "$rc"
expect_out "--version" "tgaread $version ($abi)
plug-in $version ($abi), loaded from $plugin" "$out"
# The option may come after --version as well.
run "$tgaread" --version --plugin "$plugin"
expect_out "--version --plugin" "plug-in $version ($abi), loaded from $plugin" \
  "$(sed -n 2p <<<"$out")"

# Installed layout: tgaread finds ../lib/MULTIARCH/tgasrc/tgasrc.so.
mkdir -p "$tmp/root/bin" "$tmp/root/lib/$multiarch/tgasrc"
cp "$tgaread" "$tmp/root/bin/"
cp "$plugin" "$tmp/root/lib/$multiarch/tgasrc/tgasrc.so"
run "$tmp/root/bin/tgaread" --version
expect_out "installed --version" \
  "plug-in $version ($abi), loaded from $tmp/root/lib/$multiarch/tgasrc/tgasrc.so" \
  "$(sed -n 2p <<<"$out")"
# Nothing there: the command fails and names where it looked.
rm "$tmp/root/lib/$multiarch/tgasrc/tgasrc.so"
run "$tmp/root/bin/tgaread" --version
expect_out "--version without a plug-in: status" 1 "$rc"
grep -q "$tmp/root/lib/$multiarch/tgasrc/tgasrc.so" <<<"$err" ||
  fail "--version without a plug-in does not name where it looked: $err"

run "$tgaread" --plugin "$noteless" --version
expect_out "noteless plug-in: status" 0 "$rc"
expect_out "noteless plug-in" "plug-in $noteless: records no version" \
  "$(sed -n 2p <<<"$out")"

[ $failures -eq 0 ] || exit 1
echo "version_test: $version ($abi) in the plug-in's note and in tgaread --version"
