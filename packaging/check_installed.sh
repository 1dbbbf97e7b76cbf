#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the programs of examples/installed against an installed
# libZpProcessManagement only: hello.c through find_package and through
# pkg-config, the supervision library alone through its CMake component and
# its pkg-config file (fixtures/supervision), Hello.java on the module path
# and on the class path, under every JDK given, failing on any JVM warning
# about native access.
#   check_installed.sh EXAMPLES_DIR WORK_DIR PREFIX JAVA_HOME...
# PREFIX is the install prefix (/usr for the Debian package).
set -euo pipefail
examples=$1 work=$2 prefix=$3
shift 3
libdir=$(find "$prefix/lib" -name libZpProcessManagement.so -printf '%h\n' -quit)
jar=$prefix/share/java/zp-process.jar
[ -n "$libdir" ] || { echo "no libZpProcessManagement.so under $prefix/lib" >&2; exit 1; }
[ -f "$jar" ] || { echo "no $jar" >&2; exit 1; }
mkdir -p "$work"

# Nothing of the build environment leaks in: a plain PATH, no compiler or
# linker paths.
clean_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8)

echo "== C: find_package(ZpProcessManagement 1.0)"
"${clean_env[@]}" cmake -S "$examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"${clean_env[@]}" cmake --build "$work/cmake" >/dev/null
"$work/cmake/hello"
echo "== C: find_package(ZpProcessManagement 2.0) is refused"
sed 's/ZpProcessManagement 1.0/ZpProcessManagement 2.0/' "$examples/CMakeLists.txt" >"$work/v2.txt"
mkdir -p "$work/v2" && cp "$examples/hello.c" "$work/v2/" && mv "$work/v2.txt" "$work/v2/CMakeLists.txt"
if "${clean_env[@]}" cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/v2/log" 2>&1; then
  echo "find_package accepted version 2.0 of a 1.x package" >&2
  exit 1
fi

if [ -e "$libdir/libZpProcessSupervision.so" ]; then
  echo "== C: find_package(ZpProcessManagement 1.0 COMPONENTS ZpProcessSupervision)"
  fixture=$(dirname "$0")/fixtures/supervision
  "${clean_env[@]}" cmake -S "$fixture" -B "$work/component" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  "${clean_env[@]}" cmake --build "$work/component" >/dev/null
  "$work/component/link_supervision"
  echo "== C: an unknown component is refused, and named"
  mkdir -p "$work/unknown"
  cp "$fixture/link_supervision.c" "$work/unknown/"
  sed 's/COMPONENTS ZpProcessSupervision/COMPONENTS ZpProcessNoSuchPart/' "$fixture/CMakeLists.txt" \
    >"$work/unknown/CMakeLists.txt"
  if "${clean_env[@]}" cmake -S "$work/unknown" -B "$work/unknown/build" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/unknown/log" 2>&1; then
    echo "find_package accepted an unknown component" >&2
    exit 1
  fi
  grep -q 'no component ZpProcessNoSuchPart' "$work/unknown/log" || { cat "$work/unknown/log" >&2; exit 1; }
fi

echo "== C: pkg-config"
pc=("${clean_env[@]}" PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config)
version=$("${pc[@]}" --modversion ZpProcessManagement)
echo "pkg-config version $version"
# Plain paths, so that pkg-config leaves the system's out.
expected_cflags=-I$prefix/include
[ "$prefix" != /usr ] || expected_cflags=
cflags=$(echo $("${pc[@]}" --cflags ZpProcessManagement))
[ "$cflags" = "$expected_cflags" ] || { echo "cflags '$cflags', not '$expected_cflags'" >&2; exit 1; }
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/hello-pc" "$examples/hello.c" \
  $("${pc[@]}" --cflags --libs ZpProcessManagement) -Wl,-rpath,"$libdir"
"$work/hello-pc"

if [ -e "$libdir/libZpProcessSupervision.so" ]; then
  echo "== C: the supervision library alone, through pkg-config"
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o "$work/launch-pc" "$(dirname "$0")/fixtures/supervision/link_supervision.c" \
    $("${pc[@]}" --cflags --libs ZpProcessSupervision) -Wl,-rpath,"$libdir"
  "$work/launch-pc"
  readelf -d "$libdir/libZpProcessSupervision.so" | grep -q 'SONAME.*\[libZpProcessSupervision\.so\.1\]'
fi

echo "== the library's soname and the jar's version"
readelf -d "$libdir/libZpProcessManagement.so" | grep -q 'SONAME.*\[libZpProcessManagement\.so\.1\]'
(cd "$work" && jar=$(readlink -f "$jar") && "$1/bin/jar" xf "$jar" META-INF/MANIFEST.MF)
grep -q "^Implementation-Version: $version" "$work/META-INF/MANIFEST.MF"

# shellcheck source=packaging/run_java.sh
. "$(dirname "$0")/run_java.sh"
for home in "$@"; do
  echo "== Java: $home"
  classes=$work/classes-$(basename "$home")
  "$home/bin/javac" --release 17 -Werror -d "$classes" -p "$jar" \
    "$examples/module-info.java" "$examples/hello/Hello.java"
  run_java "$work/java.log" "$home/bin/java" -Xcheck:jni --enable-native-access=com.zor.kiv.sm.util.process \
    -p "$jar:$classes" -m hello/hello.Hello
  run_java "$work/java.log" "$home/bin/java" -Xcheck:jni --enable-native-access=ALL-UNNAMED \
    -cp "$jar:$classes" hello.Hello
done
echo "installed tree ok"
