#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Draws the launch times that bench/glue/run.sh measured as a PNG chart: the
# median time of one launch and wait of /bin/true through this library,
# posix_spawn and ProcessBuilder, from 1 and 16 threads, with few and with
# many open descriptors, in a JVM with a small and one with a large heap.
#
#   scripts/plot_bench.sh [CSV [PNG]]
#
# CSV defaults to docs/bench-launch.csv, PNG to docs/bench-launch.png. Installs
# gnuplot-nox when gnuplot is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
csv=${1:-docs/bench-launch.csv}
png=${2:-docs/bench-launch.png}
if ! command -v gnuplot >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    gnuplot-nox
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One data file per heap: a row per case (threads, descriptors), the median
# milliseconds of each method in columns. posix_spawn is the closefrom variant
# where descriptors are open, as that is what closes them.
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
    v = $col["p50_us"] / 1000
    if (v > top) top = v
    if (bottom == "" || v < bottom) bottom = v
    mb[heap] = $col["heap_mb"]
  }
  function grouped(n,    s) {
    s = ""
    while (n >= 1000) { s = sprintf(",%03d", n % 1000) s; n = int(n / 1000) }
    return n s
  }
  END {
    for (heap in order) {
      file = dir "/" heap ".dat"
      n = split(order[heap], cases, " ")
      for (i = 1; i <= n; i++) {
        split(cases[i], c, ":")
        label = c[1] == 1 ? "1 thread" : c[1] " threads"
        if (c[2] > 0) label = label ", " grouped(c[2]) " fds"
        key = heap SUBSEP c[1] SUBSEP c[2]
        printf "\"%s\" %s %s %s\n", label, p50[key, "library"], p50[key, "posix_spawn"],
               p50[key, "ProcessBuilder"] > file
      }
      print heap, mb[heap] > (dir "/heaps")
    }
    print bottom, top > (dir "/range")
  }' "$csv"
[ -s "$work/heaps" ] || { echo "no launch+wait rows for 1 or 16 threads in $csv" >&2; exit 1; }

# Small heap first, then large.
mapfile -t heaps < <(sort -k2,2n "$work/heaps")
{
  echo "set terminal pngcairo size 1200,$((200 + 280 * ${#heaps[@]})) font 'DejaVu Sans,11' noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout ${#heaps[@]},1 title 'Launch and wait of /bin/true: median time per launch (lower is better)' font ',14'"
  echo "set style data histograms; set style histogram clustered gap 1"
  echo "set style fill solid 0.85 border -1; set boxwidth 0.9"
  # One logarithmic scale for all panels: the times span two orders of
  # magnitude, and the heaps compare at a glance.
  echo "set ylabel 'milliseconds (log scale)'; set logscale y; set format y '%g'; set grid ytics"
  echo "set yrange [$(awk '{ print $1 / 2, ":", $2 * 4 }' "$work/range")]"
  echo "set key top left; set xtics scale 0"
  echo "fmt(v) = v < 10 ? sprintf('%.1f', v) : sprintf('%.0f', v)"
  for entry in "${heaps[@]}"; do
    read -r heap mb <<<"$entry"
    if [ "$mb" -ge 1024 ]; then size="$((mb / 1024)) GB"; else size="$mb MB"; fi
    dat="$work/$heap.dat"
    echo "set xrange [-0.6:$(($(wc -l <"$dat") - 1)).6]"
    echo "set title 'JVM heap $size ($heap)'"
    echo "plot '$dat' using 2:xtic(1) title 'this library' lc rgb '#1b9e77', \
      '' using 3 title 'posix_spawn (C, from the JVM)' lc rgb '#7570b3', \
      '' using 4 title 'ProcessBuilder' lc rgb '#d95f02', \
      '' using (\$0-0.25):2:(fmt(\$2)) with labels font ',9' offset 0,0.6 notitle, \
      '' using (\$0):3:(fmt(\$3)) with labels font ',9' offset 0,0.6 notitle, \
      '' using (\$0+0.25):4:(fmt(\$4)) with labels font ',9' offset 0,0.6 notitle"
  done
  echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "chart written to $png"
