#!/usr/bin/env bash
# Fuzzes the config store's text handling with libFuzzer for a while (default 60 seconds).
#   scripts/fuzz-config.sh [seconds]
# Builds keldo_config_fuzz with clang in build-fuzz-config/ and runs it over the seed corpus in
# src/config/fuzz; exits non-zero on a finding (the input is left in build-fuzz-config/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"  # or --build-only: build the fuzzer and stop (CI builds it ahead)

cmake -S . -B build-fuzz-config -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz-config -j "${JOBS:-2}" --target keldo_config_fuzz
[ "$seconds" != --build-only ] || exit 0
mkdir -p build-fuzz-config/corpus

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# New inputs go to the first (scratch) folder; the seeds in the repository stay as they are.
build-fuzz-config/bin/keldo_config_fuzz \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict=src/config/fuzz/json.dict -artifact_prefix=build-fuzz-config/ \
  build-fuzz-config/corpus src/config/fuzz/corpus
