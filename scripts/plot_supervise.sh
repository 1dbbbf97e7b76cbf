#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Draws what bench/supervise/held.sh measured as a PNG chart: the threads
# (left) and the resident memory (right) of a JVM that holds 1,000 to 10,000
# sleeping children through Launcher and through ProcessBuilder. The JDK, the
# cores and the date of the run are in the title.
#
#   scripts/plot_supervise.sh [CSV [PNG]]
#
# CSV defaults to docs/bench-supervise.csv, PNG to docs/bench-supervise.png.
# Installs gnuplot-nox when gnuplot is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
csv=${1:-docs/bench-supervise.csv}
png=${2:-docs/bench-supervise.png}
# shellcheck source=scripts/plot_common.sh
. scripts/plot_common.sh

# One data file per method: children, threads, resident MiB, by count.
awk -F, -v dir="$work" '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  { print $col["children"], $col["jvm_threads"], $col["rss_mib"] | ("sort -n > " dir "/" $col["method"] ".dat") }
' "$csv"
for method in SupervisedProcess ProcessBuilder; do
  [ -s "$work/$method.dat" ] || { echo "no $method rows in $csv" >&2; exit 1; }
done

# Both methods in one panel, a value written by each point.
lines() {
  local column=$1
  echo "plot '$work/SupervisedProcess.dat' using 1:$column with linespoints lw 2 pt 7 \
      lc rgb '#1b9e77' title 'Launcher (supervised)', \
    '' using 1:$column:(sprintf('%d', \$$column)) with labels offset 0,1 font ',9' notitle, \
    '$work/ProcessBuilder.dat' using 1:$column with linespoints lw 2 pt 5 \
      lc rgb '#d95f02' title 'ProcessBuilder', \
    '' using 1:$column:(sprintf('%d', \$$column)) with labels offset 0,1 font ',9' notitle"
}

{
  echo "set terminal pngcairo size 1500,560 font 'DejaVu Sans,11' noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout 1,2 title 'Sleeping children held by one JVM  ($(run_facts "$csv"))' font ',14'"
  echo "set grid; set key top left; set xlabel 'children held at once'"
  echo "set xrange [0:*]; set offsets 0, graph 0.05, 0, 0; set bmargin 4"
  echo "set title 'threads of the JVM (lower is better)'"
  echo "set ylabel 'threads (log scale)'; set logscale y; set yrange [10:30000]"
  lines 2
  echo "unset logscale y"
  echo "set title 'resident memory of the JVM (lower is better)'"
  echo "set ylabel 'MiB'; set yrange [0:*]"
  lines 3
  echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "chart written to $png"
