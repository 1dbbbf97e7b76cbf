# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the supervision benchmarks' scripts from the project's root.
# static_sleeper BUILD_DIR prints the absolute path of the statically linked
# sleeper built there, or fails where the C library offers no static linking.
static_sleeper() {
  local pause=$1/bench/supervise/zp_static_pause
  if [ ! -x "$pause" ]; then
    echo "no statically linked sleeper: the C library offers no static linking" >&2
    return 1
  fi
  realpath "$pause"
}
