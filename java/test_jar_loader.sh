#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The jar loads its own libraries: from java.library.path or the system's
# library directory when they are there in the jar's version, otherwise from
# private copies in zp.process.tmpdir or java.io.tmpdir, in several JVMs at
# once (as root also JVMs of the user nobody, in the same directory); it
# refuses a directory that others could change, fails with an error that names
# the path and the reason, and tries again at the next use.
#   test_jar_loader.sh BUILT_LIBRARY_DIR ZP_PROCESS_JAR PROBE_JAR JAVA_HOME...
set -euo pipefail
libdir=$1 jar=$2 probe=$3
shift 3
# Its real path: the loader names the directories it uses without symbolic links.
work=$(readlink -f "$(mktemp -d "${TMPDIR:-/tmp}/zp-loader.XXXXXX")")
trap 'rm -rf "$work"' EXIT
# Everything the other user runs or reads lies here, readable by all; shared
# is a second /tmp: anyone may create in it, only the owner remove.
chmod 755 "$work"
cp "$jar" "$work/zp-process.jar"
cp "$probe" "$work/probe.jar"
chmod 644 "$work"/*.jar
mkdir "$work/shared" "$work/empty" && chmod 1777 "$work/shared" && chmod 755 "$work/empty"
cp_jars=$work/zp-process.jar:$work/probe.jar
# Installed copies as Debian lays them out, of another version and of the
# jar's (under the major version's name alone, as the runtime package has it).
version=$(readlink -f "$libdir/libZpProcessManagement.so")
version=${version##*.so.}
mkdir "$work/old" "$work/major"
for lib in libZpProcessManagement libZpProcessSupervision; do
  cp "$libdir/$lib.so" "$work/old/$lib.so.0.9.0" && ln -s "$lib.so.0.9.0" "$work/old/$lib.so"
  cp "$libdir/$lib.so" "$work/major/$lib.so.$version" && ln -s "$lib.so.$version" "$work/major/$lib.so.${version%%.*}"
done
# Anyone may create and rename in open (no sticky bit).
mkdir "$work/open" && chmod 777 "$work/open"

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

  # Where the libraries come from with these properties: installed:DIR, or
  # private copies in DIR.
  while read -r from properties; do
    read -r -a properties <<<"$properties"
    out=$("${java[@]}" "${properties[@]}" -cp "$cp_jars" LoaderProbe)
    case $from in
      installed:*) dir=${from#installed:}
        want=$(for lib in libZpProcessManagement libZpProcessSupervision; do
          echo "loaded $(readlink -f "$(ls -d "$dir/$lib.so"* | head -n 1)")"
        done) ;;
      *) want=$(printf 'loaded %s/zp-process-N/%s.so (deleted)\n' "$from" libZpProcessManagement \
          "$from" libZpProcessSupervision)
        out=$(sed -E 's|/zp-process-[0-9]+/|/zp-process-N/|' <<<"$out") ;;
    esac
    [ "$out" = "$want" ] || fail "with ${properties[*]}: '$out', want '$want'"
    echo "${properties[*]}: $from"
  done <<EOF
installed:$libdir -Djava.library.path=$libdir
installed:$work/major -Djava.library.path=$work/empty -Dzp.process.libdir=$work/major
$work/shared -Djava.library.path=$work/old -Dzp.process.libdir= -Djava.io.tmpdir=$work/shared
$work/shared -Djava.library.path=$work/empty -Dzp.process.libdir= -Djava.io.tmpdir=$work/missing -Dzp.process.tmpdir=$work/shared
EOF

  # Four JVMs of this user and, as root, four of nobody at the same time.
  pids=()
  for i in 1 2 3 4; do
    for who in self other; do
      [ "$who" = self ] || [ ${#other[@]} -gt 0 ] || continue
      prefix=()
      [ "$who" = self ] || prefix=("${other[@]}")
      "${prefix[@]}" "${java[@]}" -Djava.library.path="$work/empty" -Dzp.process.libdir= \
        -Djava.io.tmpdir="$work/shared" \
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
  # Neither way works, or the directory is one that others could change.
  while read -r property dir texts; do
    if out=$("${java[@]}" -Djava.library.path="$work/empty" -Dzp.process.libdir= \
        "-D$property=$dir" -cp "$cp_jars" LoaderProbe 2>&1); then
      fail "loaded with no library path and $property $dir"
    fi
    IFS='|' read -r -a texts <<<"$texts"
    for text in UnsatisfiedLinkError "java.library.path ($work/empty)" "$property $dir" "${texts[@]}"; do
      grep -q -F -- "$text" <<<"$out" || fail "the error lacks '$text': $out"
    done
    echo "clear error: $(grep -m1 UnsatisfiedLinkError <<<"$out")"
  done <<EOF
java.io.tmpdir $work/missing NoSuchFileException
zp.process.tmpdir $work/open $work/open may be written by other users and has no sticky bit|-Dzp.process.tmpdir
EOF
  [ -z "$(ls -A "$work/open")" ] || fail "a copy was written into $work/open"

  # A first use that fails for want of descriptors fails with the reason, and
  # the next use works.
  out=$("${java[@]}" -Djava.library.path="$work/empty" -Dzp.process.libdir= \
    -Djava.io.tmpdir="$work/shared" -cp "$cp_jars" LoaderProbe retry 2>&1)
  grep -q -x "first: IOException: .*Too many open files.*" <<<"$out" || fail "first use: $out"
  grep -q -x "then: exit 0" <<<"$out" || fail "second use: $out"
  echo "descriptors exhausted, then free: $(head -c 160 <<<"$out")..."

  # A temporary directory on a noexec file system says so and what to set.
  if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    mkdir -p "$work/noexec"
    out=$(unshare -m sh -c 'mount -t tmpfs -o noexec,mode=1777 tmpfs "$1" && shift && exec "$@"' \
      sh "$work/noexec" "${java[@]}" -Djava.library.path="$work/empty" -Dzp.process.libdir= \
      -Djava.io.tmpdir="$work/noexec" -cp "$cp_jars" LoaderProbe 2>&1) && fail "loaded from noexec"
    for text in "$work/noexec is on a file system mounted noexec" -Dzp.process.tmpdir; do
      grep -q -F -- "$text" <<<"$out" || fail "the noexec error lacks '$text': $out"
    done
    echo "noexec named: $(grep -m1 -o "$work/noexec is on[^:]*" <<<"$out")"
  else
    echo "SKIPPED: a noexec java.io.tmpdir (needs root and mount namespaces)"
  fi
done
