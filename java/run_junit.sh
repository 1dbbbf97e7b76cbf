#!/usr/bin/env bash
# Runs one JUnit console-launcher JVM (the command line is "$@") and fails when
# the JVM fails, when no test ran, or when the checked JNI of -Xcheck:jni
# complained: those complaints are only printed, the JVM still exits with 0.
set -uo pipefail

log=$(mktemp "${TMPDIR:-/tmp}/zp-junit.XXXXXX")
trap 'rm -f "$log"' EXIT

"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

jni_complaints='WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs|Calling other JNI functions in the scope|handler modified!'
if grep -E -q "$jni_complaints" "$log"; then
  echo "run_junit: checked JNI reported a fault:" >&2
  grep -E "$jni_complaints" "$log" | sort | uniq -c >&2
  exit 1
fi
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
