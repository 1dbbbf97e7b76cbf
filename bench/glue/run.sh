#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Java benchmark: launches of /bin/true through UnixProcessGlue, posix_spawn
# (from the same JVM) and ProcessBuilder side by side, in one JVM with a small
# heap and in one with a large pre-touched heap. Prints the tables and writes
# every figure of both JVMs to one CSV file, each row with the JDK, the cores
# and the date of the run.
#
#   bench/glue/run.sh [--quick] [--out FILE] [--small-heap 'JVM OPTIONS']
#                     [--large-heap 'JVM OPTIONS' | --no-large-heap] [--cases LIST]
#
#   --quick       fewer launches per case (about half a minute per JVM)
#   --out FILE    the CSV file (default $ZP_BUILD_DIR/bench/glue/results.csv)
#   --small-heap  default '-Xmx256m'
#   --large-heap  default '-Xms8g -Xmx8g -XX:+AlwaysPreTouch'; skipped with a
#                 message when the machine has less memory available than the
#                 -Xmx it names plus 2 GiB
#   --cases       some of launch,alone,descriptors,arguments,environment (default all)
#
# ZP_BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
quick=()
cases=launch,alone,descriptors,arguments,environment
out=
small_heap="-Xmx256m"
large_heap="-Xms8g -Xmx8g -XX:+AlwaysPreTouch"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --out) out=$(realpath -m "$2"); shift ;;
    --small-heap) small_heap=$2; shift ;;
    --large-heap) large_heap=$2; shift ;;
    --no-large-heap) large_heap= ;;
    --cases) cases=$2; shift ;;
    *) sed -n '9,18s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
  shift
done

cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
out=${out:-$PWD/$build/bench/glue/results.csv}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target zp_glue_bench_jar >/dev/null
# shellcheck source=/dev/null
. "$build/bench/glue/classpath"

# The heap an -Xmx option names, in MiB (0 when it names none).
heap_mib() {
  local size
  size=$(grep -o -- '-Xmx[0-9]*[kKmMgG]\?' <<<"$1" | tail -n 1 | cut -c5-)
  case "$size" in
    "") echo 0 ;;
    *[gG]) echo $((${size%?} * 1024)) ;;
    *[mM]) echo $((${size%?})) ;;
    *[kK]) echo $((${size%?} / 1024)) ;;
    *) echo $((size / 1048576)) ;;
  esac
}

parts=()
trap 'rm -f "${parts[@]}"' EXIT
run_jvm() {
  local label=$1 options=$2 part
  part=$(mktemp)
  parts+=("$part")
  echo "== $label heap: $options ($(uptime | sed 's/^ *//'))"
  # shellcheck disable=SC2086
  "$JAVA" $JAVA_OPTIONS $options -Djava.library.path="$LIBRARY_PATH" -cp "$CLASS_PATH" GlueBench \
    "${quick[@]}" --cases "$cases" --heap-label "$label" --csv "$part"
  echo
}

run_jvm small "$small_heap"
if [ -n "$large_heap" ]; then
  available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  wanted=$(($(heap_mib "$large_heap") + 2048))
  if [ "$available" -lt "$wanted" ]; then
    echo "== large heap skipped: $available MiB available, $wanted MiB wanted for '$large_heap'"
  else
    run_jvm large "$large_heap"
  fi
fi

mkdir -p "$(dirname "$out")"
head -n 1 "${parts[0]}" >"$out"
for part in "${parts[@]}"; do tail -n +2 "$part" >>"$out"; done
bench/stamp_csv.sh "$out" "$JAVA"
echo "figures written to $out"
