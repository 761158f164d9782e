#!/usr/bin/env bash
# Idle wake-ups of the tray program with its window never opened (hidden on start) and a quiet
# module: the context switches of all the tray process's threads over a span, per second, and
# its thread count; side by side with a baseline build when one is given. Runs on a private
# session bus (no tray host: the icon waits for one, as on a desktop without a panel).
#
#   bench/window/idle_wakeups.sh [build-dir] [seconds] [baseline-build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
span=${2:-30}
baseline=${3:-}

. "$here/common.sh"
start_session
unset DISPLAY WAYLAND_DISPLAY

measure() {  # measure <label> <build>
  local dir=$work/$1 pid c0 c1
  install "$dir" "$2/bin/Keldo_Node_Tray"
  : > "$dir/configs/HideTrayWinOnStart.txt"
  HOME="$dir/home" "$dir/app/Keldo_Node_Tray" > "$dir/stdout.txt" 2>&1 &
  pid=$!
  pids+=("$pid")
  sleep 6  # the module's lines are in and it has gone quiet
  c0=$(switches "$pid")
  sleep "$span"
  c1=$(switches "$pid")
  printf '%-10s %8.2f wake-ups/s  %3s threads\n' "$1" \
    "$(awk -v a="$c0" -v b="$c1" -v s="$span" 'BEGIN { print (b - a) / s }')" \
    "$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "tray process, window never opened, quiet module, ${span} s:"
measure this "$build"
[ -n "$baseline" ] && measure baseline "$(cd "$baseline" && pwd)"
exit 0
