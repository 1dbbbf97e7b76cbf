#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The supervision benchmark in one JVM: many sleeping children supervised at
# once (SupervisedProcess against ProcessBuilder), launch + waitFor of /bin/true
# from 1 and 16 threads (against posix_spawn from the same JVM and
# ProcessBuilder), and the end of a non-child (adopt against ProcessHandle).
#
#   bench/supervise/run.sh [--children N] [--pb-children N] [--launches N] [--adopt-rounds N]
#                          [--storms N]
#
# Defaults: 10000 children each, 4000 launches per case, 30 adoption rounds,
# one storm: --storms repeats the rounds of kills (each the library's, then the
# same in C) and prints the median of their figures.
# ZP_BUILD_DIR selects the build tree (default build/release); ZP_BENCH_COMMAND
# another benchmark of the directory's jar (cgroup.sh sets it).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target zp_supervise_bench_jar >/dev/null
# shellcheck disable=SC2046
exec $(cat "$build/bench/supervise/${ZP_BENCH_COMMAND:-command}") "$@"
