#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many tree stops at once: stopTree of N sleepers, each leading its own process
# group, at the same moment, and how late an unrelated end is seen meanwhile.
#
#   bench/supervise/tree-stops.sh [--stops N] [--grace-ms N] [--rounds N] [--ignore-term]
#
# Defaults: 1000 stops, a grace of 1000 ms, 3 rounds; --ignore-term makes the
# sleepers ignore SIGTERM, so that each stop waits for its SIGKILL.
# ZP_BUILD_DIR selects the build tree (default build/release).
ZP_BENCH_COMMAND=tree-stops-command exec "$(dirname "$0")/run.sh" "$@"
