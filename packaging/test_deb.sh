#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages with cpack (libzp-process1, libzp-process-dev,
# libzp-process-java), installs all three with apt-get, checks that they
# serve a C, a Java and a Maven program (check_installed.sh, check_maven.sh)
# and purges them again, checking that none of their files is left. Needs
# root; exits 77 (skipped) otherwise, or when one of them is already
# installed, which the test leaves alone.
#   test_deb.sh BUILD_DIR EXAMPLES_DIR JAVA_HOME...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 examples=$2
shift 2
packages=(libzp-process1 libzp-process-dev libzp-process-java)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a Debian package needs root"
  exit 77
fi
# One run at a time on this machine: two would remove each other's install.
exec 9>/run/lock/zp-process-deb-test.lock
flock -w 600 9
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "SKIPPED: $package is installed already; not touching it"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zp-deb.XXXXXX")
installed=0
apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@" >/dev/null; }
cleanup() {
  if [ "$installed" -eq 1 ]; then apt purge "${packages[@]}"; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$work"/cpack/"$package"_*.deb)
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends Suggests
  debs+=("$deb")
done
dpkg-deb -f "${debs[0]}" Depends | grep -q 'libc6'
version=$(dpkg-deb -f "${debs[0]}" Version)
chmod 755 "$work" "$work/cpack" && chmod 644 "${debs[@]}" # apt's sandbox user reads them

installed=1
apt install --no-install-recommends "${debs[@]}"
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$version" ]
done
"$here/check_installed.sh" "$examples" "$work/check" /usr "$@"
"$here/check_maven.sh" "$examples" "$work/maven" /usr "$@"

apt purge "${packages[@]}"
installed=0
# Every file, link and directory the packages held is gone, but directories
# that other installed packages hold too, and dpkg keeps none of them
# (no configuration files left).
left=0
for deb in "${debs[@]}"; do
  while IFS= read -r path; do
    path=${path%/}
    [ -n "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg-query -S "$path" >/dev/null 2>&1 && continue
    elif [ ! -e "$path" ] && [ ! -L "$path" ]; then
      continue
    fi
    echo "left behind after purge: $path" >&2
    left=1
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|')
done
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [ -n "$status" ] && [ "${status##* }" != not-installed ]; then
    echo "dpkg still holds $package: $status" >&2
    left=1
  fi
done
[ "$left" -eq 0 ]
if ldconfig -p | grep -q libZpProcess; then
  echo "the dynamic linker's cache still lists the libraries after purge" >&2
  exit 1
fi
echo "packages installed, used and purged"
