#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks that the
# installed files alone serve a C and a Java program (check_installed.sh).
#   test_install.sh BUILD_DIR EXAMPLES_DIR JAVA_HOME...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 examples=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/zp-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The text files installed must not point back into the build tree.
if grep -r -l -I -F "$(cd "$build" && pwd)" "$work/prefix"; then
  echo "installed files name the build tree" >&2
  exit 1
fi
"$here/check_installed.sh" "$examples" "$work/check" "$work/prefix" "$@"
