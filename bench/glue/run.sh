#!/usr/bin/env bash
# Launch+wait of /bin/true through UnixProcessGlue against ProcessBuilder, in
# one JVM each at a 1 GB heap and at an 8 GB pre-touched heap.
#   bench/glue/run.sh [ROUNDS [LAUNCHES_PER_ROUND]]
# ZP_BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zp_glue_bench_jar >/dev/null
# shellcheck source=/dev/null
. "$build/bench/glue/classpath"
for heap in "-Xms1g -Xmx1g" "-Xms8g -Xmx8g -XX:+AlwaysPreTouch"; do
  echo "== $heap"
  # shellcheck disable=SC2086
  "$JAVA" $heap -Djava.library.path="$LIBRARY_PATH" -cp "$CLASS_PATH" GlueBench "$@"
done
