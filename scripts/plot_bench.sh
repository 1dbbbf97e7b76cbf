#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Draws what bench/glue/run.sh measured as a PNG chart: for one launch and wait
# of /bin/true through this library, posix_spawn and ProcessBuilder, from 1 and
# 16 threads, with few and with many open descriptors, the median and p99 time
# (left) and the launches per second (right), a row of panels per JVM heap. The
# JDK, the cores and the date of the run are in the title.
#
#   scripts/plot_bench.sh [CSV [PNG]]
#
# CSV defaults to docs/bench-launch.csv, PNG to docs/bench-launch.png. Installs
# gnuplot-nox when gnuplot is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
csv=${1:-docs/bench-launch.csv}
png=${2:-docs/bench-launch.png}
# shellcheck source=scripts/plot_common.sh
. scripts/plot_common.sh

# One data file per heap: a row per case (threads, descriptors), then the
# median ms, the p99 ms and the launches per second of each method. posix_spawn
# is the closefrom variant where descriptors are open, as that is what closes
# them.
awk -F, -v dir="$work" '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["measure"] != "launch+wait" { next }
  $col["scenario"] != "launch" && $col["scenario"] != "descriptors" { next }
  $col["threads"] != 1 && $col["threads"] != 16 { next }
  {
    heap = $col["heap"]; fds = $col["descriptors"]; t = $col["threads"]
    m = $col["method"]; sub(/_closefrom$/, "", m)
    key = heap SUBSEP t SUBSEP fds
    if (!(key in seen)) { seen[key] = 1; order[heap] = order[heap] " " t ":" fds }
    p50[key, m] = $col["p50_us"] / 1000
    p99[key, m] = $col["p99_us"] / 1000
    ops[key, m] = $col["ops_per_s"]
    mb[heap] = $col["heap_mb"]
  }
  function grouped(n,    s) {
    s = ""
    while (n >= 1000) { s = sprintf(",%03d", n % 1000) s; n = int(n / 1000) }
    return n s
  }
  END {
    split("library posix_spawn ProcessBuilder", methods, " ")
    for (heap in order) {
      file = dir "/" heap ".dat"
      n = split(order[heap], cases, " ")
      for (i = 1; i <= n; i++) {
        split(cases[i], c, ":")
        label = c[1] == 1 ? "1 thread" : c[1] " threads"
        label = label "\\n" (c[2] > 0 ? grouped(c[2]) " fds" : "few fds")
        key = heap SUBSEP c[1] SUBSEP c[2]
        line = "\"" label "\""
        for (m = 1; m <= 3; m++) line = line " " p50[key, methods[m]]
        for (m = 1; m <= 3; m++) line = line " " p99[key, methods[m]]
        for (m = 1; m <= 3; m++) line = line " " ops[key, methods[m]]
        print line > file
      }
      print heap, mb[heap] > (dir "/heaps")
    }
  }' "$csv"
[ -s "$work/heaps" ] || { echo "no launch+wait rows for 1 or 16 threads in $csv" >&2; exit 1; }

# The bars of one panel, columns FIRST to FIRST+2 of DAT: three methods per
# case, each bar's value written at its foot (Y_LABEL), then EXTRA plot items.
bars() {
  local first=$1 dat=$2 y_label=$3 extra=$4 i plot
  plot="plot '$dat' using $first:xtic(1) title 'this library' lc rgb '#1b9e77', \
    '' using $((first + 1)) title 'posix_spawn (C, from the JVM)' lc rgb '#7570b3', \
    '' using $((first + 2)) title 'ProcessBuilder' lc rgb '#d95f02'$extra"
  for i in 0 1 2; do
    plot+=", '' using (\$0+$((i - 1))*0.25):($y_label):(fmt(\$$((first + i)))) \
      with labels font ',8' rotate by 90 left textcolor rgb 'white' notitle"
  done
  echo "$plot"
}

# A whisker from each median (column MEDIAN) to its p99 (column MEDIAN+3),
# with a tick at the p99.
whiskers() {
  local i median items=""
  for i in 0 1 2; do
    median=$(($1 + i))
    items+=", '' using (\$0+$((i - 1))*0.25):$median:(0):(\$$((median + 3))-\$$median) \
      with vectors nohead lc rgb 'black' $([ "$i" -eq 0 ] && echo "title 'p99'" || echo notitle), \
      '' using (\$0+$((i - 1))*0.25-0.06):$((median + 3)):(0.12):(0) \
      with vectors nohead lc rgb 'black' notitle"
  done
  echo "$items"
}

# Small heap first, then large.
mapfile -t heaps < <(sort -k2,2n "$work/heaps")
{
  echo "set terminal pngcairo size 1500,$((160 + 400 * ${#heaps[@]})) font 'DejaVu Sans,11' noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout ${#heaps[@]},2 title 'Launch and wait of /bin/true  ($(run_facts "$csv"))' font ',14'"
  echo "set style data histograms; set style histogram clustered gap 1"
  echo "set style fill solid 0.85 border -1; set boxwidth 0.9"
  echo "set logscale y; set format y '%g'; set grid ytics; set key top left font ',9'; set xtics scale 0"
  echo "fmt(v) = v < 10 ? sprintf('%.1f', v) : sprintf('%.0f', v)"
  echo "set bmargin 4"
  for entry in "${heaps[@]}"; do
    read -r heap mb <<<"$entry"
    if [ "$mb" -ge 1024 ]; then size="$((mb / 1024)) GB"; else size="$mb MB"; fi
    dat="$work/$heap.dat"
    echo "set xrange [-0.6:$(($(wc -l <"$dat") - 1)).6]"
    # Latency: the bar is the median, the whisker reaches the p99.
    echo "set title 'JVM heap $size: median ms per launch, whisker to p99 (lower is better)'"
    echo "set ylabel 'milliseconds (log scale)'; set yrange [0.1:3000]"
    bars 2 "$dat" 0.12 "$(whiskers 2)"
    echo "set title 'JVM heap $size: launches per second (higher is better)'"
    echo "set ylabel 'launches per second (log scale)'; set yrange [1:300000]"
    bars 8 "$dat" 1.3 ""
  done
  echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "chart written to $png"
