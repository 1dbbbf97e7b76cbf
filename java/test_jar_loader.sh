#!/usr/bin/env bash
# The jar loads its own libraries: from java.library.path when they are there,
# otherwise from private copies in java.io.tmpdir, in several JVMs at once (as
# root also JVMs of the user nobody, in the same java.io.tmpdir), and fails
# with an error that names the path and the reason.
#   test_jar_loader.sh BUILT_LIBRARY_DIR ZP_PROCESS_JAR PROBE_JAR JAVA_HOME...
set -euo pipefail
libdir=$1 jar=$2 probe=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/zp-loader.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Everything the other user runs or reads lies here, readable by all; shared
# is a second /tmp: anyone may create in it, only the owner remove.
chmod 755 "$work"
cp "$jar" "$work/zp-process.jar"
cp "$probe" "$work/probe.jar"
chmod 644 "$work"/*.jar
mkdir "$work/shared" "$work/empty" && chmod 1777 "$work/shared" && chmod 755 "$work/empty"
cp_jars=$work/zp-process.jar:$work/probe.jar

other=()
if [ "$(id -u)" -eq 0 ]; then
  other=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
else
  echo "SKIPPED: JVMs of another user at the same time (needs root)"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

for home in "$@"; do
  java=("$home/bin/java" -Xcheck:jni --enable-native-access=ALL-UNNAMED -XX:-UsePerfData)
  echo "== $home"

  out=$("${java[@]}" -Djava.library.path="$libdir" -cp "$cp_jars" LoaderProbe)
  want="loaded $(readlink -f "$libdir/libZpProcessManagement.so")
loaded $(readlink -f "$libdir/libZpProcessSupervision.so")"
  [ "$out" = "$want" ] || fail "with the libraries in java.library.path: '$out', want '$want'"
  echo "java.library.path wins: $out"

  # Four JVMs of this user and, as root, four of nobody at the same time.
  pids=()
  for i in 1 2 3 4; do
    for who in self other; do
      [ "$who" = self ] || [ ${#other[@]} -gt 0 ] || continue
      prefix=()
      [ "$who" = self ] || prefix=("${other[@]}")
      "${prefix[@]}" "${java[@]}" -Djava.library.path="$work/empty" -Djava.io.tmpdir="$work/shared" \
        -cp "$cp_jars" LoaderProbe >"$work/$who-$i.out" 2>&1 &
      pids+=($!)
    done
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  copy="^loaded $work/shared/zp-process-[0-9]+/libZpProcess(Management|Supervision)\.so \(deleted\)$"
  for f in "$work"/*-[1-4].out; do
    [ "$(grep -E -c "$copy" "$f")" -eq 2 ] || fail "$(basename "$f"): $(cat "$f")"
  done
  # Every library of every JVM came from a directory of its own.
  dirs=$(sed 's|/libZpProcess[A-Za-z]*\.so.*||' "$work"/*-[1-4].out | sort -u | wc -l)
  runs=$(ls "$work"/*-[1-4].out | wc -l)
  [ "$dirs" -eq $((2 * runs)) ] || fail "$runs JVMs shared private directories"
  [ -z "$(ls -A "$work/shared")" ] || fail "copies left behind: $(ls -A "$work/shared")"
  echo "$runs JVMs loaded private copies and removed them"
  rm -f "$work"/*-[1-4].out

  # Neither way works: the error names the library path, the directory and why.
  if out=$("${java[@]}" -Djava.library.path="$work/empty" -Djava.io.tmpdir="$work/missing" \
      -cp "$cp_jars" LoaderProbe 2>&1); then
    fail "loaded with no library path and no usable java.io.tmpdir"
  fi
  for text in UnsatisfiedLinkError "java.library.path ($work/empty)" "java.io.tmpdir $work/missing" \
      NoSuchFileException; do
    grep -q -F "$text" <<<"$out" || fail "the error lacks '$text': $out"
  done
  echo "clear error: $(grep -m1 UnsatisfiedLinkError <<<"$out")"
done
