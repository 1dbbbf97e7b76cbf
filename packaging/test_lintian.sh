#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages with cpack and has lintian check them: the test
# fails on any error or warning that packaging/debian/*.lintian-overrides
# (shipped in the packages) does not explain. Exits 77 (skipped) when lintian
# is not installed.
#   test_lintian.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v lintian >/dev/null; then
  echo "SKIPPED: lintian is not installed (scripts/deps.sh --test)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zp-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
lintian --fail-on error,warning --display-level '>=warning' \
  "$work"/*.deb
echo "lintian: no error or unexplained warning in $(cd "$work" && echo *.deb)"
