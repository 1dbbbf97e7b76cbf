#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Maven project of examples/installed (pom.xml) offline against
# the zp-process entry of an installed tree's Maven repository, put into a
# fresh local repository by scripts/install_m2.sh, with the plugins from
# Debian's /usr/share/maven-repo; then runs its main class on the module path
# and on the class path under every JDK given (the first one runs Maven).
# Exits 77 (skipped) when Maven is not installed.
#   check_maven.sh EXAMPLES_DIR WORK_DIR PREFIX JAVA_HOME...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$1 work=$2 prefix=$3
shift 3
if ! command -v mvn >/dev/null || [ ! -d /usr/share/maven-repo ]; then
  echo "SKIPPED: Maven and its Debian plugin packages are not installed (scripts/deps.sh --test)"
  exit 77
fi
mkdir -p "$work"
repo=$work/m2
"$here/../scripts/install_m2.sh" "$prefix" "$repo"

# Every repository, Maven Central included, is Debian's; offline, Maven may
# still read that one, since it is a directory.
cat >"$work/settings.xml" <<'SETTINGS'
<settings>
  <mirrors>
    <mirror>
      <id>debian</id>
      <mirrorOf>*</mirrorOf>
      <url>file:///usr/share/maven-repo</url>
    </mirror>
  </mirrors>
</settings>
SETTINGS
cp -R "$examples" "$work/project"
clean_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8)
echo "== Maven: com.zor.kiv.sm:zp-process from $prefix, offline"
"${clean_env[@]}" JAVA_HOME="$1" mvn -B -q -o -Dstyle.color=never -Daether.offline.protocols=file -s "$work/settings.xml" \
  -Dmaven.repo.local="$repo" -f "$work/project/pom.xml" package
version=$(basename "$(find "$repo/com/zor/kiv/sm/zp-process" -mindepth 1 -maxdepth 1 -type d)")
jar=$repo/com/zor/kiv/sm/zp-process/$version/zp-process-$version.jar
hello=$work/project/target/hello-1.0.jar

# shellcheck source=packaging/run_java.sh
. "$here/run_java.sh"
for home in "$@"; do
  echo "== Maven-built example: $home"
  run_java "$work/maven-java.log" "$home/bin/java" -Xcheck:jni \
    --enable-native-access=com.zor.kiv.sm.util.process -p "$jar:$hello" -m hello/hello.Hello
  run_java "$work/maven-java.log" "$home/bin/java" -Xcheck:jni --enable-native-access=ALL-UNNAMED \
    -cp "$jar:$hello" hello.Hello
done
echo "Maven project ok"
