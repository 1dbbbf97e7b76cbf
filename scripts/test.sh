#!/usr/bin/env bash
# Builds the library and runs every test: the native and Java tests of a plain
# build (the slow ones included), then the native tests again under
# AddressSanitizer with UBSan and under ThreadSanitizer, and the fuzz targets
# for a fixed time each (ZP_FUZZ_SECONDS, default 15). Every build treats
# warnings as errors; a Release build (-O3) checks that the optimiser's
# warnings stay away too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)

echo "== plain build: all tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZP_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release -j"$jobs" --output-on-failure

echo "== Release build: compiles without warnings"
cmake -S . -B build/release-O3 -DCMAKE_BUILD_TYPE=Release -DZP_WERROR=ON -DZP_BUILD_JAVA=OFF >/dev/null
cmake --build build/release-O3 -j"$jobs"

for san in address thread; do
  echo "== $san sanitizer build: native tests"
  fuzz=OFF
  [ "$san" = address ] && fuzz=ON
  cmake -S . -B "build/$san" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZP_SANITIZE="$san" -DZP_BUILD_JAVA=OFF -DZP_BUILD_BENCH=OFF \
    -DZP_WERROR=ON -DZP_BUILD_FUZZ="$fuzz" -DZP_FUZZ_SECONDS="${ZP_FUZZ_SECONDS:-15}" >/dev/null
  cmake --build "build/$san" -j"$jobs"
  ctest --test-dir "build/$san" -j"$jobs" --output-on-failure -L native -LE slow
done

echo "== fuzz targets under AddressSanitizer and UBSan, ${ZP_FUZZ_SECONDS:-15} s each"
ctest --test-dir build/address -j"$jobs" --output-on-failure -L fuzz
