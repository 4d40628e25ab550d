#!/usr/bin/env bash
# Runs the link checker on one object and judges its verdict.
# Usage: expect.sh CHECKER VIOLATIONS MESSAGE -- CHECKER-ARGUMENTS...
#   VIOLATIONS  the number of violations the checker must report (0: the
#               object must pass with exit status 0; otherwise exit 1)
#   MESSAGE     an extended regular expression one of its lines must match
#               (for VIOLATIONS 0, the success line)
set -uo pipefail
[ $# -ge 4 ] && [ "$4" = "--" ] || {
  echo "usage: expect.sh CHECKER VIOLATIONS MESSAGE -- ARGS..." >&2
  exit 2
}
checker=$1 want=$2 message=$3
shift 4

out=$("$checker" "$@" 2>&1)
rc=$?
printf '%s\n' "$out"
fail() {
  echo "expect: FAIL: $*" >&2
  exit 1
}
if [ "$want" -eq 0 ]; then
  [ $rc -eq 0 ] || fail "the checker rejected a conforming object (exit $rc)"
else
  [ $rc -eq 1 ] || fail "the checker exited $rc, not 1, on an object with $want violation(s)"
  got=$(sed -n 's/.*: \([0-9][0-9]*\) violation(s) of the link contract$/\1/p' <<<"$out")
  [ "$got" = "$want" ] || fail "the checker counted ${got:-no} violation(s), not $want"
fi
grep -Eq -- "$message" <<<"$out" || fail "no line matches: $message"
echo "expect: ok"
