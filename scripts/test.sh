#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and runs every test: the native and Java tests of a plain
# build (the slow ones included), then the native tests again under
# AddressSanitizer with UBSan and under ThreadSanitizer, the fuzz targets for a
# fixed time each (ZP_FUZZ_SECONDS, default 15), and the Java tests of the
# natives in a JVM with the AddressSanitizer runtime preloaded. Every build treats
# warnings as errors; a Release build (-O3) checks that the optimiser's
# warnings stay away too. After each test run the skipped tests are listed
# with their reasons (those that need root, when not run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)

# Prints each test the last ctest run in build dir $1 skipped, with the reason
# GoogleTest (GTEST_SKIP), JUnit (an assumption; the test is named by its class
# and method) or a script (a line "SKIPPED: reason" before exit status 77)
# gave.
skipped() (
  unset LD_PRELOAD # meant for the tests (the sanitizer runtime), not for awk
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
    /^\[ RUN      \] / { test = $4 }
    reason { print "  " test ": " ($0 ~ /^\[  SKIPPED \]/ ? "(no reason given)" : $0); reason = 0 }
    /: Skipped$/ { reason = 1 }
    /^SKIPPED: / { print "  " name ": " substr($0, 10) }
    /^│  (├|└)─ / { class = $3 }
    /Assumption failed:/ { line = $0; sub(/^[^A-Za-z_]*/, "", line); sub(/ [^ ]* Assumption failed: /, ": ", line); print "  " class "." line }
  ' "$1/Testing/Temporary/LastTest.log" | sort -u | sed '1i skipped:'
)

# ctest in build dir $1 with the options that follow; lists what was skipped
# even when a test failed. Each run leaves a JUnit XML report of its tests in
# $1/test-reports/ (named by report name $2), beside the reports that the
# JUnit console launcher writes there for each Java test class.
run_tests() {
  local dir=$1 report=$2 status=0
  shift 2
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure \
    --output-junit "test-reports/ctest-$report.xml" "$@" || status=$?
  skipped "$dir"
  return "$status"
}

echo "== plain build: all tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs"
run_tests build/release all

# With the checks a distribution's packages are built with (return values that
# must be used).
echo "== Release build: compiles without warnings"
cmake -S . -B build/release-O3 -DCMAKE_BUILD_TYPE=Release -DZP_WERROR=ON -DZP_BUILD_JAVA=OFF \
  -DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=2 -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 >/dev/null
cmake --build build/release-O3 -j"$jobs"

for san in address thread; do
  echo "== $san sanitizer build: native tests"
  # The AddressSanitizer build also has the fuzz targets and the Java tests.
  extra=OFF
  [ "$san" = address ] && extra=ON
  cmake -S . -B "build/$san" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZP_SANITIZE="$san" -DZP_BUILD_JAVA="$extra" -DZP_BUILD_BENCH=OFF \
    -DZP_WERROR=ON -DZP_BUILD_FUZZ="$extra" -DZP_FUZZ_SECONDS="${ZP_FUZZ_SECONDS:-15}" >/dev/null
  cmake --build "build/$san" -j"$jobs"
  run_tests "build/$san" native -L native -LE slow
done

echo "== fuzz targets under AddressSanitizer and UBSan, ${ZP_FUZZ_SECONDS:-15} s each"
ctest --test-dir build/address -j"$jobs" --output-on-failure \
  --output-junit test-reports/ctest-fuzz.xml -L fuzz

# The JVM loads the sanitized libraries, so the runtime is preloaded into it.
# The JVM handles SIGSEGV itself (implicit null checks, stack banging), and
# what it allocates at exit is no leak of ours.
echo "== Java tests of the natives in a JVM with AddressSanitizer preloaded"
LD_PRELOAD="$(clang -print-file-name=libclang_rt.asan-x86_64.so)" \
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:alloc_dealloc_mismatch=0:new_delete_type_mismatch=0 \
  run_tests build/address java-asan -R '^java_(binding_helpers|glue|glue_resources|supervise)$'
