#!/usr/bin/env bash
# Fuzzes the .ico reader with libFuzzer for a while (default 60 seconds) and keeps the corpus.
#   scripts/fuzz-ico.sh [seconds]
# Builds keldo_ico_fuzz with clang in build-fuzz-ico/, seeds the corpus with icons written by
# ImageMagick when it is installed, and exits non-zero when the fuzzer finds a crash (the input
# is left in build-fuzz-ico/ico-artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"  # or --build-only: build the fuzzer and stop (CI builds it ahead)

cmake -S . -B build-fuzz-ico -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz-ico -j "${JOBS:-2}" --target keldo_ico_fuzz
[ "$seconds" != --build-only ] || exit 0

corpus=build-fuzz-ico/ico-corpus
artifacts=build-fuzz-ico/ico-artifacts
mkdir -p "$corpus" "$artifacts"
if command -v convert >/dev/null 2>&1 && [ -z "$(ls -A "$corpus")" ]; then
  convert -size 16x16 xc:red "$corpus/red16.ico"
  convert -size 16x16 xc:red -size 32x32 xc:'rgba(0,0,255,0.5)' "$corpus/multi.ico"
  convert -size 16x16 xc:red -colors 2 -type palette "$corpus/palette.ico" || true
  convert -size 256x256 gradient:red-blue "$corpus/png256.ico"
fi
for f in demo/assets/*.ico; do
  [ -f "$f" ] && cp "$f" "$corpus/" || true
done

build-fuzz-ico/bin/keldo_ico_fuzz -max_total_time="$seconds" -rss_limit_mb=1024 \
  -artifact_prefix="$artifacts/" "$corpus"
