#!/usr/bin/env bash
# Checks that each part of the tree includes only the parts it may use
# (docs/architecture.md): every quoted #include of a folder's sources must
# name a file of one of the folders allowed to it.
#
#   src/            include/ src/                 the plug-in: the boundary only
#   host/           include/ host/                the SDK: the boundary
#   tgawriter/      tgawriter/                    the TGA writer
#   tools/tgaread/  include/ host/ tools/tgaread/ tgaread: the SDK, never the rig
#   tools/tgademo/  tgawriter/ proc/ tools/tgademo/
#                                                 the demo: the writer and
#                                                 the process runner
#   proc/           proc/                         the process runner
#   testing/        include/ host/ tgawriter/ testing/
#                                                 the rig: the SDK and the
#                                                 writer, never the plug-in
#   examples/       include/ host/                the example host: the
#                                                 boundary and the SDK
#
# Usage: check-layers.sh [SOURCE_DIR]
# Prints one line per include that crosses a line; exit 0 when none does,
# 1 when one does, 2 when a folder is missing.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

declare -A allowed=(
  [src]="include src"
  [host]="include host"
  [tgawriter]="tgawriter"
  [tools/tgaread]="include host tools/tgaread"
  [tools/tgademo]="tgawriter proc tools/tgademo"
  [proc]="proc"
  [testing]="include host tgawriter testing"
  [examples]="include host"
)

violations=0
for part in "${!allowed[@]}"; do
  if [ ! -d "$root/$part" ]; then
    echo "check-layers: $root/$part does not exist" >&2
    exit 2
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    name=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${hit#*:}")
    [ -n "$name" ] || continue
    found=0
    for dir in ${allowed[$part]}; do
      [ -f "$root/$dir/$name" ] && found=1
    done
    if [ $found -eq 0 ]; then
      echo "check-layers: ${file#$root/} includes \"$name\", which is not in ${allowed[$part]}"
      violations=$((violations + 1))
    fi
  done < <(grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
    "$root/$part"/*.h "$root/$part"/*.cpp "$root/$part"/*.c 2>/dev/null || true)
done

if [ $violations -ne 0 ]; then
  echo "check-layers: $violations include(s) cross a line between the parts"
  exit 1
fi
echo "check-layers: every part includes only what it may use"
