#!/usr/bin/env bash
# The tray process and the window's process, side by side with a baseline build (whose window
# ran inside the tray process), under a private Xvfb and session bus with a quiet module:
#  - the tray process with the window never opened, open, and after the window closed: resident
#    memory (VmRSS), proportional memory (Pss, /proc/PID/smaps_rollup), threads, and whether it
#    maps SDL, FreeType, fontconfig or a GL driver;
#  - the window's process while open: Pss and threads;
#  - idle wake-ups per second (context switches of all of a process's threads over the span) of
#    the tray process with the window closed and open, and of the unfocused window's process.
# The window is opened as a second start of the program does (it asks the first to show it) and
# closed as its title bar's button would.
#
#   bench/window/split.sh [build-dir] [seconds] [baseline-build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
span=${2:-30}
baseline=${3:-}
click=$build/tests/window_test_xclick
for f in "$click" "$build/bin/keldo_test_panel"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 5> >(cat > "$work/display")
Xvfb -displayfd 5 -screen 0 1280x900x24 -dpi 96 -nolisten tcp 2>/dev/null &
pids+=("$!")
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' < "$work/display")"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
pids+=("$(sed -n 2p <<<"$bus")")
# A tray host for the icon (a StatusNotifierWatcher), so that no window opens for want of a tray.
"$build/bin/keldo_test_panel" --stay "$DBUS_SESSION_BUS_ADDRESS" 3600 > /dev/null 2>&1 &
pids+=("$!")

switches() {  # voluntary + involuntary context switches of every thread of process $1
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
wakeups() {  # wakeups <pid>: per second over the span
  local c0 c1
  c0=$(switches "$1")
  sleep "$span"
  c1=$(switches "$1")
  awk -v a="$c0" -v b="$c1" -v s="$span" 'BEGIN { printf "%.2f", (b - a) / s }'
}
kib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
facts() {  # facts <pid>: "RSS PSS threads toolkit-mapped"
  local rss pss threads mapped=no
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$1/status")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup")
  threads=$(awk '/^Threads/ { print $2 }' "/proc/$1/status")
  grep -qE 'libSDL2|libfreetype|libfontconfig|libGL|libEGL' "/proc/$1/maps" && mapped=yes
  echo "$(kib "$rss") $(kib "$pss") $threads $mapped"
}
window_pid() {  # the window's own process under tray $1, if any
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = keldo-tray-wind ] && { echo "$c"; return; }
  done
  true
}

row() { printf '%-34s %9s %9s %8s %8s %12s\n' "$@"; }

measure() {  # measure <label> <build>
  local dir=$work/$1 pid w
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
  sleep 8  # the module's lines are in and it has gone quiet
  echo "$1:"
  row "" "RSS MiB" "PSS MiB" threads toolkit "wake-ups/s"
  read -r rss pss threads mapped <<<"$(facts "$pid")"
  row "tray, window never opened" "$rss" "$pss" "$threads" "$mapped" "$(wakeups "$pid")"

  HOME="$dir/home" "$dir/app/Keldo_Node_Tray" >> "$dir/second.txt" 2>&1 || true
  for _ in $(seq 100); do xwininfo -root -tree | grep -q '"Keldo_Node"' && break; sleep 0.1; done
  sleep 3
  w=$(window_pid "$pid")
  read -r rss pss threads mapped <<<"$(facts "$pid")"
  local tray_wake window_wake=""
  if [ -n "$w" ]; then
    # Both over the same span.
    local t0 t1 w0 w1
    t0=$(switches "$pid"); w0=$(switches "$w"); sleep "$span"; t1=$(switches "$pid"); w1=$(switches "$w")
    tray_wake=$(awk -v a="$t0" -v b="$t1" -v s="$span" 'BEGIN { printf "%.2f", (b - a) / s }')
    window_wake=$(awk -v a="$w0" -v b="$w1" -v s="$span" 'BEGIN { printf "%.2f", (b - a) / s }')
  else
    tray_wake=$(wakeups "$pid")
  fi
  row "tray, window open" "$rss" "$pss" "$threads" "$mapped" "$tray_wake"
  if [ -n "$w" ]; then
    read -r wrss wpss wthreads wmapped <<<"$(facts "$w")"
    row "window process, open, unfocused" "$wrss" "$wpss" "$wthreads" "$wmapped" "$window_wake"
    row "whole program open (PSS)" "" "$(awk -v a="$pss" -v b="$wpss" 'BEGIN { printf "%.1f", a + b }')" "" "" ""
  fi

  "$click" close Keldo_Node >/dev/null 2>&1 || true
  for _ in $(seq 100); do xwininfo -root -tree | grep -q '"Keldo_Node"' || break; sleep 0.1; done
  sleep 3
  read -r rss pss threads mapped <<<"$(facts "$pid")"
  row "tray, after the window closed" "$rss" "$pss" "$threads" "$mapped" ""
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo
}

measure this "$build"
[ -z "$baseline" ] || measure baseline "$(cd "$baseline" && pwd)"
