#!/usr/bin/env bash
# Builds the launcher and the bench programs (preset default, or the build folder given as the
# first argument) and runs the launcher benchmark. A second argument sets the number of lines.
#   bench/launcher/run.sh [build-dir] [lines]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
lines=${2:-2000000}
if [ "$build" = build ]; then
  cmake --preset default >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target launcher line_writer launcher_bench
"$build/bin/launcher_bench" "$build/bin/launcher" "$build/bin/line_writer" "$lines"
