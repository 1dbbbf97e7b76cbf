#!/usr/bin/env bash
# The launch child's code must carry no stack-protector check even where the
# whole build asks for one: compiles the child's source with the strictest
# setting and fails if the object refers to the protector's failure handler.
set -euo pipefail
compiler=$1
source=$2
include=$3
object=$(mktemp --suffix=.o)
trap 'rm -f "$object"' EXIT
"$compiler" -std=c++20 -O2 -fstack-protector-all -I"$include" -c "$source" -o "$object"
if nm -u "$object" | grep -q '__stack_chk_fail'; then
  echo "child code calls __stack_chk_fail:" >&2
  nm -u "$object" >&2
  exit 1
fi
