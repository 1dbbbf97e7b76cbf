#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What control groups cost and gain (as root, with a cgroup v2 hierarchy): the
# launch of /bin/true with and without placement in a group of its own, and
# stopTree of a tree of 1000 processes that ignore SIGTERM by process group and
# by control group.
#
#   bench/supervise/cgroup.sh [--launches N] [--tree N] [--rounds N]
#
# Defaults: 2000 launches of each, a tree of 1000, 5 stops of each.
# ZP_BUILD_DIR selects the build tree (default build/release).
ZP_BENCH_COMMAND=cgroup-command exec "$(dirname "$0")/run.sh" "$@"
