#!/usr/bin/env bash
# The Logs frame and the resident set with mixed-script text for two builds, side by side in one
# run: each build's window_text_bench draws one headless Logs frame at a time over a full log of
# mixed-script lines (CJK, Cyrillic, Greek, Arabic, Devanagari, emoji), and /usr/bin/time gives
# the process's peak resident set. The builds run alternately, twice each, so a busy machine
# weighs on both alike. Used to compare a change to the window's text handling with the build
# before it (build that one in a folder of its own: git worktree, then cmake --build ... --target
# window_text_bench).
#
#   bench/window/text_before_after.sh <before-build> [after-build] [frames]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "${2:-$src/build}" && pwd)
frames=${3:-500}
for b in "$before" "$after"; do
  [ -x "$b/bin/window_text_bench" ] || { echo "missing $b/bin/window_text_bench" >&2; exit 1; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT

printf '%-8s %-6s %10s %10s %10s %14s\n' build text "median ms" "p95 ms" "max ms" "peak RSS MiB"
for _round in 1 2; do
  for name in before after; do
    b=$before
    [ "$name" = after ] && b=$after
    for kind in latin mixed; do
      line=$(/usr/bin/time -f 'rss %M' -o "$out" "$b/bin/window_text_bench" frame "$kind" "$frames")
      read -r median p95 max < <(sed -E 's/.*median ([0-9.]+) ms +p95 ([0-9.]+) ms +max ([0-9.]+) ms.*/\1 \2 \3/' <<<"$line")
      rss=$(awk '/^rss/ { printf "%.1f", $2 / 1024 }' "$out")
      printf '%-8s %-6s %10s %10s %10s %14s\n' "$name" "$kind" "$median" "$p95" "$max" "$rss"
    done
  done
done
