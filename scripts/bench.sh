#!/usr/bin/env bash
# The guard on every benchmark: runs each benchmark in bench/ in a quick mode and prints one line
# per figure with its goal. Exits non-zero only on a gross regression, so that the noise of a
# shared machine never fails it: a ratio more than twice its goal, a wake-up rate over 0.2 a
# second, memory over 1.5 times its goal. A figure that could not be measured fails it too.
# Figures with a goal but no failure bound (threads) are printed only.
#
#   scripts/bench.sh [build-dir] [baseline-build-dir]
#
# What the benches run is built first in the build folder (default build/, preset default). With a baseline build folder
# (for example another checkout's build/), the launcher's figures of that build are measured in
# the same alternation and printed beside them. About four minutes on a 2-core machine.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src" || exit 2
build=${1:-build}
baseline=${2:-}
if [ -n "$baseline" ] && [ ! -x "$baseline/bin/launcher" ]; then
  echo "bench: no launcher in $baseline/bin (build it there first)" >&2
  exit 2
fi

if [ "$build" = build ]; then
  cmake --preset default >/dev/null || exit 1
fi
# What the benches run (the window's helpers come with the tests, on in the presets).
cmake --build "$build" -j 2 --target launcher line_writer launcher_bench weblog_bench_server \
  weblog_readers_bench Keldo_Node_Tray keldo-tray-window window_test_xclick keldo_test_panel \
  >/dev/null || { echo "bench: the build failed" >&2; exit 1; }
build=$(cd "$build" && pwd)
log=$(mktemp -d /tmp/keldo-bench-XXXXXX)
trap 'rm -rf "$log"' EXIT

failed=0
# figure <name> <value or empty> <goal text> <goal met: awk condition on v, or ""> <gross
# regression: awk condition on v, or "">
figure() {
  local name=$1 value=$2 goal=$3 meets=$4 fails=$5 verdict
  if [ -z "$value" ]; then
    verdict="NOT MEASURED"
    failed=1
  elif [ -n "$fails" ] && awk -v v="$value" "BEGIN { exit !($fails) }"; then
    verdict="GROSS REGRESSION"
    failed=1
  elif [ -z "$meets" ]; then
    verdict=""
  elif awk -v v="$value" "BEGIN { exit !($meets) }"; then
    verdict="met"
  else
    verdict="not met"
  fi
  printf '%-44s %10s   goal %-10s %s\n' "$name" "$value" "$goal" "$verdict"
}
# value <file> <awk program printing the figure>
value() { awk "$2" "$1" 2>/dev/null | head -n 1; }

echo "bench: quick mode, build $build${baseline:+, baseline $baseline}; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The launcher against cat: 2,000,000 lines, five alternating rounds per writer (cat reads fewer
# lines in well under 0.1 s, too short a span for a ratio on a busy machine).
KELDO_BENCH_QUICK=1 KELDO_BENCH_BASELINE=${baseline:+$(cd "$baseline" && pwd)/bin/launcher} \
  "$build/bin/launcher_bench" "$build/bin/launcher" "$build/bin/line_writer" 2000000 \
  >"$log/launcher.txt" 2>&1
launcher_status=$?
for writer in block printf; do
  figure "launcher/cat time, $writer writer" \
    "$(value "$log/launcher.txt" "\$1 == \"figure\" && \$2 == \"launcher/cat.$writer\" { print \$3 }")" \
    "<= 1.1x" "v <= 1.1" "v > 2.2"
  if [ -n "$baseline" ]; then
    figure "  baseline/cat time, $writer writer" \
      "$(value "$log/launcher.txt" "\$1 == \"figure\" && \$2 == \"baseline/cat.$writer\" { print \$3 }")" \
      "<= 1.1x" "v <= 1.1" ""
  fi
done
figure "launcher idle RSS (MiB)" \
  "$(value "$log/launcher.txt" '$1 == "figure" && $2 == "launcher.idle-rss-mib" { print $3 }')" \
  "< 4" "v < 4" "v > 6"
# The bench's own checks: every line whole and in order, status 0 on SIGTERM.
figure "launcher integrity and stop (bench status)" "$launcher_status" "0" "v == 0" "v != 0"

# The web log against nginx: 3-second rounds, 8 connections.
bench/weblog/run.sh "$build" 3 8 >"$log/weblog.txt" 2>&1 || echo "web log bench failed" >>"$log/weblog.txt"
figure "web log/nginx req/s, 8 connections" \
  "$(value "$log/weblog.txt" '$1 == "ratio:" { print $2 }')" ">= 0.9x" "v >= 0.9" "v < 0.45"
figure "web log failed requests" \
  "$(value "$log/weblog.txt" '/^failed requests/ { print $NF }')" "0" "v == 0" "v > 0"

# Memory per reader of a large page: 8 readers of a 328 MB log that does not change.
port=${WEBLOG_PORT:-18367}
"$(find "$build" -type f -name weblog_readers_bench -perm -u+x | head -n 1)" "$port" 8 static \
  >"$log/readers.txt" 2>&1
figure "web log page memory per reader (MiB)" \
  "$(value "$log/readers.txt" '$1 == "readers" { for (i = 1; i < NF; ++i) { if ($i == "alone") a = $(i + 1); if ($i == "peak") p = $(i + 1) } printf "%.2f", (p - a) / $2 }')" \
  "<= 1" "v <= 1" "v > 1.5"

# The tray and its window under Xvfb: 5-second spans.
bench/window/split.sh "$build" 5 >"$log/split.txt" 2>&1
row() {  # row <label prefix> <column>: columns after the 34-character label
  awk -v label="$1" -v col="$2" 'index($0, label) == 1 { split(substr($0, 35), f, " "); print f[col] }' \
    "$log/split.txt" | head -n 1
}
# Its goal of 28 is not met yet (40 MiB measured when this guard came): until it is, the bound is
# 1.5 times that figure, not the goal's, or the guard would fail on noise a few percent away.
figure "whole program PSS, window open (MiB)" "$(row "whole program open (PSS)" 1)" "<= 28" "v <= 28" "v > 60"
figure "tray threads, window open" "$(row "tray, window open" 3)" "<= 8" "v <= 8" ""
figure "window process threads" "$(row "window process, open" 3)" "" "" ""
figure "tray idle wake-ups/s, window never opened" "$(row "tray, window never opened" 5)" "0" "v == 0" \
  "v > 0.2"
figure "tray idle wake-ups/s, window open" "$(row "tray, window open" 5)" "0" "v == 0" "v > 0.2"

if [ "$failed" -ne 0 ]; then
  echo "bench: gross regression or a figure not measured; the benchmarks' own output:"
  for f in "$log"/*.txt; do
    echo "--- $(basename "$f")"
    tail -n 30 "$f"
  done
  exit 1
fi
echo "bench: no gross regression"
