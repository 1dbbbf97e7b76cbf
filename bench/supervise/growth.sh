#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How a launch + wait of /bin/true grows with the descriptors the JVM holds
# (pidfds of supervised children, or plain open files), through the library's
# C layer, UnixProcessGlue and Launcher, against posix_spawn and ProcessBuilder
# from the same JVM, at 1 and 16 threads. Prints tables and writes a CSV.
#
#   bench/supervise/growth.sh [--max N] [--step N] [--launches N] [--held pidfds|files|both]
#                             [--threads LIST] [--csv PATH]
#
# Defaults: 0 to 10000 held in steps of 1000, 600 launches per cell, both
# kinds, 1 and 16 threads, CSV to growth.csv. ZP_BUILD_DIR selects the build
# tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target zp_supervise_bench_jar >/dev/null
args=("$@")
case " $* " in *" --csv "*) ;; *) args+=(--csv growth.csv) ;; esac
# shellcheck disable=SC2046
exec $(cat "$build/bench/supervise/growth-command") "${args[@]}"
