#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a temporary prefix and checks with CHECK (a
# script beside this one: check_installed.sh, the C and Java programs;
# check_maven.sh, the Maven project) that the installed files alone serve
# them. Exits with the check's status.
#   test_install.sh BUILD_DIR CHECK EXAMPLES_DIR JAVA_HOME...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 check=$2 examples=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/zp-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The text files installed must not point back into the build tree.
if grep -r -l -I -F "$(cd "$build" && pwd)" "$work/prefix"; then
  echo "installed files name the build tree" >&2
  exit 1
fi
"$here/$check" "$examples" "$work/check" "$work/prefix" "$@"
