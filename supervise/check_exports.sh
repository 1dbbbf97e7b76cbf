#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when libZpProcessSupervision.so defines a dynamic symbol other than the
# extended launch entry and the natives of the supervision package.
set -eu
lib=$1
natives='launch|epollCreate|eventCreate|watch|rearm|await|wake|drain|reap|sendSignal|signalGroup|pidfdOpen|close|processGroupOf|groupOfPidfd|hasEnded|keepChildStatuses|scanGroups|openMember|descriptor|errnoName|errnoText|cgroupMount|cgroupNotices|cgroupWatch|cgroupUnwatch|cgroupNoticed|cgroupState|cgroupSignal|cgroupKill|cgroupFreeze|cgroupUsage|cgroupRemove'
allowed="^(unix_LaunchProcess|Java_com_zor_kiv_sm_util_process_supervise_Native_($natives))\$"
if nm -D --defined-only "$lib" | grep -q -E ' __(asan|tsan|ubsan)_'; then
  echo "sanitizer build: not checked"
  exit 0
fi
names=$(nm -D --defined-only "$lib" | awk '{print $3}')
extra=$(echo "$names" | grep -v -E "$allowed" || true)
count=$(echo "$names" | grep -c -E "$allowed" || true)
expected=$(( $(echo "$natives" | tr '|' '\n' | wc -l) + 1 ))
if [ -n "$extra" ]; then
  echo "unexpected exported symbols:"
  echo "$extra"
  exit 1
fi
if [ "$count" -ne "$expected" ]; then
  echo "expected $expected exported names, found $count"
  exit 1
fi
echo "exports ok ($count names)"
