#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one JUnit console-launcher JVM (the command line is "$@") and fails when
# the JVM fails, when no test ran, or when the checked JNI of -Xcheck:jni
# complained or the JVM warned about native access (a restricted method called
# without --enable-native-access): both are only printed, the JVM still exits
# with 0.
set -uo pipefail

log=$(mktemp "${TMPDIR:-/tmp}/zp-junit.XXXXXX")
trap 'rm -f "$log"' EXIT

"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

jni_complaints='WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs|Calling other JNI functions in the scope|handler modified!'
native_access='WARNING:.*([Rr]estricted method|native access)'
for kind in jni_complaints native_access; do
  if grep -E -q "${!kind}" "$log"; then
    echo "run_junit: the JVM reported a fault ($kind):" >&2
    grep -E "${!kind}" "$log" | sort | uniq -c >&2
    exit 1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "run_junit: the JVM exited with status $status" >&2
  exit "$status"
fi
started=$(sed -n 's/^\[ *\([0-9][0-9]*\) tests started *\]$/\1/p' "$log" | tail -n 1)
if [ -z "$started" ] || [ "$started" -eq 0 ]; then
  echo "run_junit: no test ran" >&2
  exit 1
fi
exit 0
