#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How a launch + wait of /bin/true grows with the descriptors the JVM holds
# (pidfds of supervised children, or plain open files), through the library's
# C layer, UnixProcessGlue and Launcher, against posix_spawn and ProcessBuilder
# from the same JVM, at 1 and 16 threads. Prints tables and writes a CSV, each
# row with the JDK, the cores and the date of the run.
#
#   bench/supervise/growth.sh [--max N] [--step N] [--launches N] [--held pidfds|files|both]
#                             [--threads LIST] [--static-sleepers] [--csv PATH]
#
# Defaults: 0 to 10000 held in steps of 1000, 600 launches per cell, both
# kinds, 1 and 16 threads, CSV to growth.csv. --static-sleepers holds children
# of a statically linked program instead of /bin/sleep: they map no shared
# library, so mapping libc in a launch costs no more with them (the kernel
# keeps the processes that map a file in one tree per file, which every
# dynamic sleeper joins). ZP_BUILD_DIR selects the build tree (default
# build/release).
set -euo pipefail
args=()
static_sleepers=
csv=growth.csv
while [ $# -gt 0 ]; do
  case "$1" in
    --csv) csv=$2; shift 2 ;;
    --static-sleepers) static_sleepers=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
csv=$(realpath -m "$csv")
cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target zp_supervise_bench_jar >/dev/null
read -ra command <"$build/bench/supervise/growth-command"
if [ -n "$static_sleepers" ]; then
  . bench/supervise/static_sleeper.sh
  pause=$(static_sleeper "$build")
  args+=(--sleeper "$pause")
fi
"${command[@]}" "${args[@]}" --csv "$csv"
bench/stamp_csv.sh "$csv" "${command[0]}"
echo "figures written to $csv"
