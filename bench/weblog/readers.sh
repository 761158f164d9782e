#!/usr/bin/env bash
# Peak memory of the web log server against the number of readers (1, 8, 32) of a 328 MB page
# (4,999 lines of 64 KiB), with the log static and with it gaining a line every 100 ms. Each case
# is a fresh process (weblog_readers_bench), so each peak is its own.
#
#   bench/weblog/readers.sh [build dir]          defaults: build; port WEBLOG_PORT (18367)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
port=${WEBLOG_PORT:-18367}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 2 --target weblog_readers_bench >/dev/null
bin=$(find "$build" -type f -name weblog_readers_bench -perm -u+x | head -n 1)
for mode in static changing; do
  for readers in 1 8 32; do
    "$bin" "$port" "$readers" "$mode"
  done
done
