#!/usr/bin/env bash
# The window's cost, printed as a small table:
#  - CPU time and peak RSS of the built tray program over a span (default 60 s) with its window
#    open on the Logs tab and the window log full, and with the window closed (hidden on start),
#    each beside an idle `sleep` of the same span as a baseline, under Xvfb with a private bus;
#  - the real window alone (window_open_bench): idle on a full log, and with a line logged every
#    250 ms so every redraw has something new;
#  - one Logs-tab frame with a full window log, headless (window_logs_frame_bench);
#  - text in many scripts beside Latin-only text (window_text_bench).
#
#   bench/window/run.sh [build-dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
span=${2:-60}
tray=$build/bin/Keldo_Node_Tray
click=$build/tests/window_test_xclick
for f in "$tray" "$build/bin/window_open_bench" "$build/bin/window_logs_frame_bench"; do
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

# A private X server (it picks its own display) and session bus.
exec 5> >(cat > "$work/display")
Xvfb -displayfd 5 -screen 0 1280x900x24 -dpi 96 -nolisten tcp 2>/dev/null &
pids+=($!)
exec 5>&-
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
pids+=("$(sed -n 2p <<<"$bus")")

# A temporary installation of the node module with the bench module.
install() {  # install <dir>
  mkdir -p "$1/app/runtime" "$1/app/srcug" "$1/app/assets" "$1/home"
  cp "$tray" "$1/app/Keldo_Node_Tray"
  ln -s "$(command -v node)" "$1/app/runtime/Keldo_Node_Runtime"
  cp "$here/chatty_module.js" "$1/app/srcug/main.js"
  cp "$src/demo/assets/favicon.ico" "$src/demo/assets/favicon-warning.ico" "$1/app/assets/"
}

ticks=$(getconf CLK_TCK)
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}

# measure <label> <dir>: runs the tray program from <dir> for the span and prints its cost.
measure() {
  local label=$1 dir=$2 pid c0 c1 rss base
  HOME=$dir/home "$dir/app/Keldo_Node_Tray" > "$dir/stdout.txt" 2>&1 &
  pid=$!
  pids+=($pid)
  sleep 8  # start, fill the log, open the window
  if [ "$label" = "window open (Logs)" ]; then
    # The Logs tab of the window centred on the 1280x900 screen at scale 1.
    "$click" 400 285
    sleep 2
  fi
  /usr/bin/time -f "%U %S" -o "$dir/sleep.time" sleep "$span" &
  local sleeper=$!
  c0=$(cpu_seconds "$pid")
  wait "$sleeper"
  c1=$(cpu_seconds "$pid")
  rss=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
  base=$(awk '{ printf "%.3f", $1 + $2 }' "$dir/sleep.time")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v l="$label" -v a="$c0" -v b="$c1" -v s="$span" -v r="$rss" -v z="$base" 'BEGIN {
    printf "%-22s cpu %.3f s over %d s = %.2f%% of a core (sleep baseline %.3f s); peak RSS %d KiB\n",
           l, b - a, s, 100 * (b - a) / s, z, r }'
}

echo "tray program, $span s each, under Xvfb:"
install "$work/open"
measure "window open (Logs)" "$work/open"
install "$work/closed"
mkdir -p "$work/closed/configs"
: > "$work/closed/configs/HideTrayWinOnStart.txt"
measure "window closed" "$work/closed"

echo
echo "the window alone (window_open_bench), $span s each:"
"$build/bin/window_open_bench" logs "$span"
"$build/bin/window_open_bench" logs-busy "$span"
echo
"$build/bin/window_logs_frame_bench" 500
echo
echo "text in many scripts beside Latin-only (window_text_bench):"
"$build/bin/window_text_bench" frame latin 500
"$build/bin/window_text_bench" frame mixed 500
"$build/bin/window_text_bench" rss latin 5
"$build/bin/window_text_bench" rss cjk 5
