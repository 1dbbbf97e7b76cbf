#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Draws what bench/supervise/growth.sh measured as a PNG chart: the median time
# of one launch and wait of /bin/true against the descriptors the JVM holds, on
# a log scale, a line per method (the library's C layer, UnixProcessGlue and
# Launcher, posix_spawn with and without closefrom, ProcessBuilder), a row of
# panels per kind of descriptor held (pidfds of supervised children, plain
# files) and a column per thread count (1, 16), the panels of a row on one
# scale. The JDK, the cores and the date of the run are in the title.
#
#   scripts/plot_growth.sh [CSV [PNG]]
#
# CSV defaults to docs/bench-growth.csv, PNG to docs/bench-growth.png. Installs
# gnuplot-nox when gnuplot is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
csv=${1:-docs/bench-growth.csv}
png=${2:-docs/bench-growth.png}
# shellcheck source=scripts/plot_common.sh
. scripts/plot_common.sh

# The methods in the order of the key, this library's in its first column:
# the CSV's name, the key's title, the colour, the dash (solid for this
# library, dashed for the others) and the point.
methods=(
  "C layer|C layer|#1b9e77|1|7"
  "glue|UnixProcessGlue|#66a61e|1|5"
  "Launcher|Launcher|#1f78b4|1|9"
  "posix_spawn|posix_spawn|#7570b3|2|7"
  "spawn+closefrom|posix_spawn + closefrom|#a6a0d8|2|5"
  "ProcessBuilder|ProcessBuilder|#d95f02|2|7"
)

# A data file per panel and method, KIND-THREADS-INDEX.dat (INDEX in methods):
# descriptors held and median µs, by descriptors. The panels go to panels, and
# a y range per kind to KIND.range: the decades around its lowest and highest
# median (a little wider, as gnuplot leaves out a tic right at an end of a log
# axis) and a tic at each decade named in µs, ms or s.
names=$(printf '%s\n' "${methods[@]}" | cut -d'|' -f1 | paste -sd'|')
awk -F, -v dir="$work" -v names="$names" '
  BEGIN { n = split(names, list, "|"); for (i = 1; i <= n; i++) index_of[list[i]] = i }
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  !($col["method"] in index_of) { next }
  $col["threads"] != 1 && $col["threads"] != 16 { next }
  {
    kind = $col["held_kind"]; t = $col["threads"]; us = $col["median_us"]
    if (!((kind, t) in seen)) { seen[kind, t] = 1; print kind, t > (dir "/panels") }
    print $col["held"], us | ("sort -n > " dir "/" kind "-" t "-" index_of[$col["method"]] ".dat")
    if (!(kind in lo) || us < lo[kind]) lo[kind] = us
    if (!(kind in hi) || us > hi[kind]) hi[kind] = us
  }
  END {
    for (kind in lo) {
      first = int(log(lo[kind]) / log(10)); last = int(log(hi[kind]) / log(10)) + 1; tics = ""
      for (e = first; e <= last; e++) {
        name = e < 3 ? 10 ^ e " µs" : e < 6 ? 10 ^ (e - 3) " ms" : 10 ^ (e - 6) " s"
        tics = tics (tics == "" ? "" : ", ") "\"" name "\" " 10 ^ e
      }
      printf "%g %g (%s)\n", 10 ^ first * 0.999, 10 ^ last * 1.001, tics > (dir "/" kind ".range")
    }
  }' "$csv"
[ -s "$work/panels" ] || { echo "no rows for 1 or 16 threads in $csv" >&2; exit 1; }

# One row per kind (pidfds first), one column per thread count (1 first).
mapfile -t panels < <(sort -k1,1r -k2,2n "$work/panels")
rows=$(cut -d' ' -f1 "$work/panels" | sort -u | wc -l)
columns=$(cut -d' ' -f2 "$work/panels" | sort -u | wc -l)

# The lines of one panel, those methods with figures in it.
lines() {
  local kind=$1 threads=$2 i title colour dash point dat items=""
  for i in "${!methods[@]}"; do
    IFS="|" read -r _ title colour dash point <<<"${methods[$i]}"
    dat="$work/$kind-$threads-$((i + 1)).dat"
    [ -s "$dat" ] || continue
    items+="${items:+, }'$dat' using (\$1 / 1000):2 with linespoints lw 2 pt $point ps 0.9 dt $dash \
      lc rgb '$colour' title '$title'"
  done
  echo "plot $items"
}

# Room at the top for the title and, below it, one key for all panels.
height=$((240 + 420 * rows))
{
  echo "set terminal pngcairo size 1500,$height font 'DejaVu Sans,11' noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout $rows,$columns title 'Launch and wait of /bin/true while the JVM holds descriptors  ($(run_facts "$csv"))' font ',14' \\
    margins 0.07, 0.98, 70.0 / $height, 1 - 160.0 / $height spacing 0.07, 120.0 / $height"
  echo "set grid; set xlabel 'descriptors held (thousands)'"
  echo "set key at screen 0.5, screen 1 - 45.0 / $height center top horizontal maxcols 2 spacing 1.15 font ',10' \\
    title 'solid: this library;  dashed: posix_spawn (C, called from the JVM) and ProcessBuilder'"
  echo "set xrange [0:*]; set autoscale xfixmax; set offsets 0, graph 0.03, 0, 0"
  echo "set ylabel 'median time per launch (log scale)'; set logscale y"
  for entry in "${panels[@]}"; do
    read -r kind threads <<<"$entry"
    case "$kind" in
      pidfds) what="pidfds of supervised children" ;;
      *) what="open $kind" ;;
    esac
    read -r lo hi tics <"$work/$kind.range"
    echo "set yrange [$lo:$hi]; set ytics $tics"
    echo "set title '$what, $threads thread$([ "$threads" -eq 1 ] || echo s) (lower is better)'"
    lines "$kind" "$threads"
    # The colours are the same in every panel: the first one names them.
    echo "unset key"
  done
  echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "chart written to $png"
