#!/usr/bin/env bash
# Builds the config store's fuzzer with clang (libFuzzer + ASan + UBSan) in build-fuzz-config and
# runs it for the given number of seconds (default 60) over the seed corpus in src/config/fuzz.
# Exits non-zero on a finding; the input that triggered it is left in build-fuzz-config/.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz-config"
src="$root/src"
mkdir -p "$build/corpus"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -Wpedantic -Wshadow -Werror -I "$src")
clang++ "${flags[@]}" -o "$build/config_fuzz" \
  "$src/config/fuzz/config_fuzz.cc" \
  "$src/config/json_read.cc" \
  "$src/config/json_write.cc" \
  "$src/config/utf8.cc" \
  "$src/utils/result.cc"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# New inputs go to the first (scratch) folder; the seeds in the repository stay as they are.
"$build/config_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$src/config/fuzz/json.dict" -artifact_prefix="$build/" \
  "$build/corpus" "$src/config/fuzz/corpus"
