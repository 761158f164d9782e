#!/usr/bin/env bash
# Builds the project with the default preset and runs every test. Exits non-zero on any failure.
# The tests start what they need themselves (private D-Bus, Xvfb, the node runtime).
#   JOBS=n   parallel compile jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "${JOBS:-$(nproc)}"
ctest --preset default
