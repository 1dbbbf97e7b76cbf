#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The supervision benchmark in one JVM: many sleeping children supervised at
# once (SupervisedProcess against ProcessBuilder), launch + waitFor of /bin/true
# from 1 and 16 threads (against posix_spawn from the same JVM and
# ProcessBuilder), and the end of a non-child (adopt against ProcessHandle).
#
#   bench/supervise/run.sh [--children N] [--pb-children N] [--launches N] [--adopt-rounds N]
#                          [--storms N] [--static-sleepers]
#
# Defaults: 10000 children each, 4000 launches per case, 30 adoption rounds,
# one storm: --storms repeats the rounds of kills (each the library's, then the
# same in C) and prints the median of their figures. --static-sleepers runs the
# library's and C's sleeping children from a statically linked program instead
# of /bin/sleep: ten thousand processes that map libc make each exit wait for
# the kernel's lock on libc's mappings, a wait that swings the tails of both.
# ZP_BUILD_DIR selects the build tree (default build/release); ZP_BENCH_COMMAND
# another benchmark of the directory's jar (cgroup.sh sets it).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target zp_supervise_bench_jar >/dev/null
. bench/supervise/static_sleeper.sh
args=()
for arg in "$@"; do
  if [ "$arg" = --static-sleepers ]; then
    pause=$(static_sleeper "$build")
    args+=(--sleeper "$pause")
  else
    args+=("$arg")
  fi
done
# shellcheck disable=SC2046
exec $(cat "$build/bench/supervise/${ZP_BENCH_COMMAND:-command}") "${args[@]}"
