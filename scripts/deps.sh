#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build and the tests need, when missing.
#   scripts/deps.sh          compiler, CMake, GoogleTest, Google Benchmark, JDK, JUnit 5,
#                            pkg-config and dpkg-dev (the install and package tests)
#   scripts/deps.sh --test   also clang with its sanitizer and libFuzzer runtimes, Maven with
#                            the plugins the Maven project test uses, and lintian
set -euo pipefail
packages=(g++ make cmake binutils libgtest-dev libbenchmark-dev openjdk-17-jdk-headless junit5
  pkgconf dpkg-dev)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang libclang-rt-14-dev maven libmaven-compiler-plugin-java
    libmaven-resources-plugin-java libmaven-jar-plugin-java libsurefire-java lintian)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "missing Debian packages: ${missing[*]}" >&2
      echo "install them as root: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
