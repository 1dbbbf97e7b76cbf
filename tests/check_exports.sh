#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when the shared object defines a dynamic symbol that is not one of the
# library's public names.
set -eu
lib=$1
allowed='^(unix_(CreateProcess|PingProcess|StopProcess|AdoptProcess|WaitForProcessTermination|WaitForProcessTerminationWithTimeout|GetProcessExitCode|DoneWithProcess)|ReleaseCStrArray|GetKey|TestKeys|GenerateAdditiveString|ThrowException|javaStrArrayToCStrArray|jByteArrArrayToCStrArray|Java_com_zor_kiv_sm_util_process_UnixProcessGlue_(create|recreate|createSelf|id|waitForTermination|waitForTerminationWithTimeout|ping|stop|getLastError|getExitCode|done|pokeVMThreadDump))$'
# Sanitizer runtimes add their own interceptors; only plain builds are checked.
if nm -D --defined-only "$lib" | grep -q -E ' __(asan|tsan|ubsan)_'; then
  echo "sanitizer build: not checked"
  exit 0
fi
extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E "$allowed" || true)
count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c -E "$allowed" || true)
if [ -n "$extra" ]; then
  echo "unexpected exported symbols:"
  echo "$extra"
  exit 1
fi
if [ "$count" -ne 27 ]; then
  echo "expected 27 exported names, found $count"
  exit 1
fi
echo "exports ok ($count names)"
