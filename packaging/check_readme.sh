#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that README.md shows the examples as they are: every FILE given,
# without its licence identifier line, is the whole content of one of its
# fenced blocks, and the quick start is one block of exactly ./run.sh and
# scripts/test.sh.
#   check_readme.sh README FILE...
set -euo pipefail
readme=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# block.N: the lines between the Nth pair of fences; quick.N: blocks under
# the heading "Quick start".
awk -v dir="$work" '
  /^## / { quick = ($0 == "## Quick start") }
  /^```/ {
    if (inside) { inside = 0; close(file) }
    else { inside = 1; n++; file = dir "/block." n; printf "" > file; if (quick) print n > (dir "/quick") }
    next
  }
  inside { print > file }' "$readme"
status=0
if [ "$(wc -l <"$work/quick" 2>/dev/null || echo 0)" -ne 1 ]; then
  echo "README: the quick start must hold exactly one fenced block" >&2
  status=1
elif [ "$(cat "$work/block.$(cat "$work/quick")")" != $'./run.sh\nscripts/test.sh' ]; then
  echo "README: the quick start block must be exactly ./run.sh and scripts/test.sh" >&2
  status=1
fi
for file in "$@"; do
  found=0
  grep -v 'SPDX-License-Identifier:' "$file" >"$work/example" || true
  for block in "$work"/block.*; do
    if cmp -s "$work/example" "$block"; then found=1; break; fi
  done
  if [ "$found" -eq 0 ]; then
    echo "README: no fenced block is exactly $file" >&2
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "README examples match"
exit "$status"
