#!/usr/bin/env bash
# The manual page tgaread(1) keeps up with tgaread: every option that
# tgaread --help or a command's --help lists (short and long forms) and
# every command is named in the page (its roff, where "-" is "\-").
# Usage: manpage_test.sh TGAREAD MANPAGE
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 TGAREAD MANPAGE" >&2; exit 2; }
tgaread=$1 page=$2
[ -r "$page" ] || { echo "manpage_test: $page is not readable" >&2; exit 2; }

# Options as CLI11 lists them: "  -j,--jobs N ..." or "  --json ...".
options() {
  "$tgaread" "$@" --help | sed -n 's/^  \(-[-a-zA-Z0-9,]*\).*/\1/p' | tr ',' '\n'
}
mapfile -t names < <({ options; options info; options convert; options check
  options thumbnail; } |
  grep -v -x -e -h -e --help | sort -u)
[ ${#names[@]} -gt 0 ] || { echo "manpage_test: tgaread --help lists no option" >&2; exit 1; }
missing=0
for name in "${names[@]}" info convert check thumbnail; do
  roff=${name//-/\\-}
  if ! grep -qF -- "$roff" "$page"; then
    echo "manpage_test: FAIL: tgaread(1) does not name $name" >&2
    missing=$((missing + 1))
  fi
done
[ $missing -eq 0 ] || exit 1
echo "manpage_test: tgaread(1) names every option of tgaread: ${names[*]}"
