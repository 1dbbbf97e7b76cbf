#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The launch child's code calls no function outside its own file, whatever the
# build asks for: compiled with the strictest stack protector, unoptimised and
# optimised, its object may refer to no outside symbol (no stack-protector
# failure handler, no memset or memcpy for a struct set or copied whole).
set -euo pipefail
compiler=$1
source=$2
include=$3
object=$(mktemp --suffix=.o)
trap 'rm -f "$object"' EXIT
for level in -O0 -O2; do
  "$compiler" -std=c++20 "$level" -fstack-protector-all -I"$include" -c "$source" -o "$object"
  if [ -n "$(nm -u "$object")" ]; then
    echo "child code at $level refers to outside symbols:" >&2
    nm -u "$object" >&2
    exit 1
  fi
done
