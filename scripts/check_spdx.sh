#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lists every tracked source file whose header lacks the licence identifier
# (see add_spdx.sh, which adds it); fails when there is any.
#   scripts/check_spdx.sh [CHECKOUT]   (default: the checkout holding this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/spdx_common.sh
. "$here/spdx_common.sh"
root=${1:-$here/..}
cd "$root"

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  [ -n "$(spdx_line "$file")" ] || continue
  if ! spdx_has_line "$file"; then
    echo "$file"
    missing=$((missing + 1))
  fi
done < <(spdx_files .)
if [ "$missing" -gt 0 ]; then
  echo "$missing source files lack \"$spdx_id\"; scripts/add_spdx.sh adds it" >&2
  exit 1
fi
echo "every source file names its licence"
