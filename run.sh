#!/usr/bin/env bash
# Builds the library and runs the example: with no arguments it launches a few
# programs to show a start, a failed step and a wait; otherwise the arguments
# go to the example (see examples/zp_launch.c).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target zp_launch >/dev/null
example=build/release/examples/zp_launch
if [ $# -gt 0 ]; then
  exec "$example" "$@"
fi
set +e
echo '$ zp_launch --env GREETING=hello -- sh -c "echo \$GREETING; exit 3"'
"$example" --env GREETING=hello -- sh -c 'echo $GREETING; exit 3'
echo '$ zp_launch --dir /no/such/dir -- /bin/true'
"$example" --dir /no/such/dir -- /bin/true
echo '$ zp_launch -- no-such-program'
"$example" -- no-such-program
exit 0
