#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and runs the Java example (examples/java, Launch.java):
# with no arguments a short demo of a start, a failed step and waits;
# otherwise the arguments go to the example (./run.sh without a program shows
# its options, e.g. ./run.sh --dir /tmp -- ls). ./run.sh --c ... runs the C
# example zp_launch instead (examples/zp_launch.c).
# ZP_BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
build=${ZP_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zp_launch zp_example_jar >/dev/null
if [ "${1:-}" = "--c" ]; then
  shift
  exec "$build/examples/zp_launch" "$@"
fi
example=$build/examples/zp-launch-java
if [ $# -gt 0 ]; then
  exec "$example" "$@"
fi
set +e
echo '$ launch --env GREETING=hello -- sh -c "echo \$GREETING; exit 3"'
"$example" --env GREETING=hello -- sh -c 'echo $GREETING; exit 3'
echo '$ launch --dir /no/such/dir -- /bin/true'
"$example" --dir /no/such/dir -- /bin/true
echo '$ launch -- no-such-program'
"$example" -- no-such-program
echo '$ launch --supervise -- sh -c "echo \$\$; exit 3"'
"$example" --supervise -- sh -c 'echo $$; exit 3'
echo '$ launch --supervise --dir /no/such/dir -- /bin/true'
"$example" --supervise --dir /no/such/dir -- /bin/true
sleep 2 &
echo "\$ launch --adopt $!    # a 'sleep 2' this script started"
"$example" --adopt $!
exit 0
