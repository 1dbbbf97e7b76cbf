#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs zp-process (jar, POM, sources and Javadoc jars) from an installed
# tree's Maven repository into a user's local Maven repository, so that a
# Maven project depending on com.zor.kiv.sm:zp-process builds offline.
#   scripts/install_m2.sh [PREFIX [LOCAL_REPOSITORY]]
# PREFIX: where the library was installed (cmake --install --prefix PREFIX;
# default /usr, the Debian package); LOCAL_REPOSITORY: default
# ~/.m2/repository.
set -euo pipefail
prefix=${1:-/usr}
repo=${2:-$HOME/.m2/repository}
entry=share/maven-repo/com/zor/kiv/sm/zp-process
if [ ! -d "$prefix/$entry" ]; then
  echo "no $prefix/$entry: install the library first (cmake --install BUILD --prefix $prefix)" >&2
  exit 1
fi
mkdir -p "$repo/com/zor/kiv/sm/zp-process"
# The installed jars are links into share/java; the local repository gets
# the files themselves.
for version in "$prefix/$entry"/*/; do
  version=$(basename "$version")
  rm -rf "$repo/com/zor/kiv/sm/zp-process/$version"
  cp -R -L "$prefix/$entry/$version" "$repo/com/zor/kiv/sm/zp-process/$version"
  echo "installed com.zor.kiv.sm:zp-process:$version into $repo"
done
