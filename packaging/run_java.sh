# SPDX-License-Identifier: Apache-2.0
# Sourced by the checks of an installed tree: run_java LOG COMMAND... runs a
# Java example in a clean environment (clean_env, set by the caller), prints
# its output and fails unless it printed "exited with 3" without any JVM
# warning about native access or checked JNI's complaints.
run_java() {
  local out=$1
  shift
  local warnings='WARNING:.*([Rr]estricted method|native access)|WARNING in native method'
  "${clean_env[@]}" "$@" >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  cat "$out"
  if grep -E -q "$warnings" "$out"; then
    echo "the JVM warned: $*" >&2
    return 1
  fi
  grep -q 'exited with 3' "$out"
}
