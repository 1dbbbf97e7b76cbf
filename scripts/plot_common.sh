#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by the chart scripts: installs gnuplot-nox when gnuplot is missing,
# makes the scratch directory $work (removed on exit), and reads the facts of
# the run (JDK, cores, date) that bench/stamp_csv.sh appended to a benchmark
# CSV.

need_gnuplot() {
  command -v gnuplot >/dev/null && return
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    gnuplot-nox
}

need_gnuplot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "JDK 17.0.13, 15 cores, 2026-12-24" from the first row of CSV; the parts a
# file from before those columns lacks read "?".
run_facts() {
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    NR == 2 {
      jdk = col["jdk"] ? $col["jdk"] : "?"; cores = col["cores"] ? $col["cores"] : "?"
      day = col["date"] ? $col["date"] : "?"
      printf "JDK %s, %s cores, %s\n", jdk, cores, day
      exit
    }' "$1"
}
