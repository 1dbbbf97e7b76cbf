#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What holding many sleeping children costs the JVM: its threads and resident
# memory while 1,000 to 10,000 children sleep, supervised through Launcher and
# through ProcessBuilder, each count and each method in a JVM of its own. Writes
# one CSV row per count and method.
#
#   bench/supervise/held.sh [--steps LIST] [--pb-max N] [--out FILE]
#
#   --steps   the counts of children (default 1000,2500,5000,10000)
#   --pb-max  the largest count ProcessBuilder runs (default 10000), as it needs
#             a thread per child
#   --out     the CSV file (default $ZP_BUILD_DIR/bench/supervise/held.csv)
#
# ZP_BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
steps=1000,2500,5000,10000
pb_max=10000
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --steps) steps=$2; shift ;;
    --pb-max) pb_max=$2; shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    *) sed -n '8,14s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
  shift
done

cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
out=${out:-$PWD/$build/bench/supervise/held.csv}
mkdir -p "$(dirname "$out")"
echo "method,children,jvm_threads,rss_mib" >"$out"
IFS=, read -ra counts <<<"$steps"
# run.sh builds the benchmark first; each run is a fresh JVM.
for n in "${counts[@]}"; do
  bench/supervise/run.sh --children "$n" --pb-children 0 --held-csv "$out"
  [ "$n" -gt "$pb_max" ] ||
    bench/supervise/run.sh --children 0 --pb-children "$n" --held-csv "$out"
done
read -r java _ <"$build/bench/supervise/command"
bench/stamp_csv.sh "$out" "$java"
echo "figures written to $out"
