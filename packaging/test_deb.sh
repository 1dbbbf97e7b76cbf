#!/usr/bin/env bash
# Makes the Debian package with cpack, installs it with apt-get, checks that
# it serves a C and a Java program (check_installed.sh) and purges it again.
# Needs root; exits 77 (skipped) otherwise, or when the package is already
# installed, which the test leaves alone.
#   test_deb.sh BUILD_DIR EXAMPLES_DIR JAVA_HOME...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 examples=$2
shift 2
package=zp-process-management
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a Debian package needs root"
  exit 77
fi
# One run at a time on this machine: two would remove each other's install.
exec 9>"/run/lock/$package-test.lock"
flock -w 600 9
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  echo "SKIPPED: $package is installed already; not touching it"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zp-deb.XXXXXX")
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" \
      >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
deb=$(ls "$work"/cpack/"$package"_*.deb)
chmod 755 "$work" "$work/cpack" && chmod 644 "$deb" # apt's sandbox user reads it
echo "== $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Suggests
dpkg-deb -f "$deb" Depends | grep -q 'libc6'
version=$(dpkg-deb -f "$deb" Version)

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  --no-install-recommends "$deb" >/dev/null
[ "$(dpkg-query -W -f='${Version}' "$package")" = "$version" ]
"$here/check_installed.sh" "$examples" "$work/check" /usr "$@"
"$here/check_maven.sh" "$examples" "$work/maven" /usr "$@"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" >/dev/null
installed=0
for f in /usr/share/java/zp-process.jar /usr/include/zp-process/unix_process.h; do
  [ ! -e "$f" ] || { echo "left behind after purge: $f" >&2; exit 1; }
done
if ldconfig -p | grep -q libZpProcessManagement; then
  echo "the dynamic linker's cache still lists the library after purge" >&2
  exit 1
fi
echo "package installed, used and purged"
