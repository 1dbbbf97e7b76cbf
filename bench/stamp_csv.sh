#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Appends the facts of the run a benchmark CSV came from to each of its rows:
# the JDK's version, the cores the JVM saw and the date (UTC), so that a chart
# drawn later from the file names them.
#
#   bench/stamp_csv.sh CSV JAVA
set -euo pipefail
csv=$1 java=$2
jdk=$("$java" -XshowSettings:properties -version 2>&1 | awk '$1 == "java.version" { print $3 }')
cores=$(nproc)
day=$(date -u +%F)
awk -v jdk="$jdk" -v cores="$cores" -v day="$day" \
  'NR == 1 { print $0 ",jdk,cores,date"; next } { print $0 "," jdk "," cores "," day }' \
  "$csv" >"$csv.stamped"
mv "$csv.stamped" "$csv"
