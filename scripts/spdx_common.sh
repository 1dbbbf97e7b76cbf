# SPDX-License-Identifier: Apache-2.0
# Sourced by add_spdx.sh and check_spdx.sh: which files of the checkout are
# source files, and how each writes the licence identifier in its comment
# syntax. Works on the files git tracks, so build trees and local files stay
# out.

spdx_id='SPDX-License-Identifier: Apache-2.0'

# Prints the identifier line for FILE in its comment syntax, or nothing when
# FILE is no source file (data, fuzz corpora, Markdown, the manifest, which
# has no comments).
spdx_line() {
  case "$1" in
  *.c | *.h) echo "/* $spdx_id */" ;;
  *.cpp | *.hpp | *.cc | *.java) echo "// $spdx_id" ;;
  *.map) echo "/* $spdx_id */" ;;
  CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh) echo "# $spdx_id" ;;
  *.xml | *.xml.in | *.pom.in) echo "<!-- $spdx_id -->" ;;
  *)
    # A script without a suffix (run, .ci/run) says what it is in its first line.
    if head -n 1 "$1" | grep -q -E '^#!.*\b(ba)?sh\b'; then echo "# $spdx_id"; fi
    ;;
  esac
}

# Whether FILE already names its licence near its top.
spdx_has_line() {
  head -n 5 "$1" | grep -q -F 'SPDX-License-Identifier:'
}

# Lists, NUL-separated, the files git tracks under the checkout at $1; in a
# tree that is no git checkout (an unpacked source archive), every file but
# those of build trees.
spdx_files() {
  if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$1" ls-files -z
  else
    (cd "$1" && find . \( -path ./.git -o -path './build*' \) -prune -o -type f -printf '%P\0')
  fi
}
