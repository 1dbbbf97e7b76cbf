#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one fuzz target over its seed corpus for a fixed time:
#   run_fuzz.sh <target> <seed corpus dir> <seconds> [libFuzzer options...]
# Inputs the run finds are kept in a temporary directory, never in the seed
# corpus; a crash input is copied to the build directory's fuzz-crashes/.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/zp-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
crashes="$(dirname "$target")/fuzz-crashes"
mkdir -p "$crashes"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$crashes/$(basename "$target")-" "$@" "$work" "$seeds"
