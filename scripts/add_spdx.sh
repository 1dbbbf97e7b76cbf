#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Adds the licence identifier to the header of every tracked source file that
# lacks it, in the file's own comment syntax: as the first line, or after the
# "#!" line of a script and the "<?xml ...?>" line of an XML file. Files that
# have it already are left as they are, so running it again changes nothing.
#   scripts/add_spdx.sh [CHECKOUT]     (default: the checkout holding this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/spdx_common.sh
. "$here/spdx_common.sh"
root=${1:-$here/..}
cd "$root"

# Writes FILE with LINE in its header, keeping its mode.
add_line() {
  local file=$1 line=$2 tmp
  tmp=$(mktemp "$file.XXXXXX")
  if head -n 1 "$file" | grep -q -E '^(#!|<\?xml)'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

added=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  line=$(spdx_line "$file")
  [ -n "$line" ] || continue
  spdx_has_line "$file" && continue
  add_line "$file" "$line"
  added=$((added + 1))
done < <(spdx_files .)
echo "licence identifier added to $added files"
