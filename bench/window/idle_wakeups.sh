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

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
pids+=("$(sed -n 2p <<<"$bus")")
unset DISPLAY WAYLAND_DISPLAY

switches() {  # voluntary + involuntary context switches of every thread of process $1
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n }'
}

measure() {  # measure <label> <build>
  local dir=$work/$1 pid c0 c1
  mkdir -p "$dir/app/runtime" "$dir/app/srcug" "$dir/app/assets" "$dir/home" "$dir/configs"
  cp "$2/bin/Keldo_Node_Tray" "$dir/app/"
  [ ! -x "$2/bin/keldo-tray-window" ] || cp "$2/bin/keldo-tray-window" "$dir/app/"
  ln -s "$(command -v node)" "$dir/app/runtime/Keldo_Node_Runtime"
  cp "$here/chatty_module.js" "$dir/app/srcug/main.js"
  cp "$src/demo/assets/favicon.ico" "$src/demo/assets/favicon-warning.ico" "$dir/app/assets/"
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
