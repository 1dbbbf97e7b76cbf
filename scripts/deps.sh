#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/deps.sh          compiler, CMake, GoogleTest, Google Benchmark, JDK, JUnit 5,
#                            pkg-config and dpkg-dev (the install and package tests)
#   scripts/deps.sh --test   also clang with its sanitizer and libFuzzer runtimes
set -euo pipefail
packages=(g++ make cmake binutils libgtest-dev libbenchmark-dev openjdk-17-jdk-headless junit5
  pkgconf dpkg-dev)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
