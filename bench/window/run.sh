#!/usr/bin/env bash
# The window's cost, side by side for each way of drawing it, under Xvfb with a private bus:
#  - the built tray program with SDL's software renderer (the default) and with
#    SDL_RENDER_DRIVER=opengl (SDL's OpenGL renderer, here Mesa's software GL), and optionally a
#    baseline build (a third argument: an older build folder, for example one that drew with
#    ImGui's OpenGL 3 backend);
#  - for each: resident memory (VmRSS) and threads with the window open on the Configuration tab,
#    on the Logs tab with a full window log, and after the window was closed (also its anonymous
#    part, RssAnon: what is not clean code pages of the libraries the window used); CPU of the idle open
#    window over the span; CPU per wheel notch while scrolling the Logs tab (each notch asks for
#    a frame); whether a GL driver is mapped;
#  - the tray program that never opened its window (hidden on start), the reference for "closed";
#  - one Logs-tab frame with a full window log, headless (window_logs_frame_bench);
#  - the shared libraries the default window maps (for the package's dependencies).
#  - text in many scripts beside Latin-only text (window_text_bench).
#
#   bench/window/run.sh [build-dir] [seconds] [baseline-build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
span=${2:-60}
baseline=${3:-}
click=$build/tests/window_test_xclick
for f in "$build/bin/Keldo_Node_Tray" "$click" "$build/bin/window_logs_frame_bench" \
         "$build/bin/keldo_test_panel"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done

. "$here/common.sh"
start_session x
start_watcher "$build"

ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
anon() { awk '/^RssAnon/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }
start_tray() {  # start_tray <dir> [env...]: sets $pid
  local dir=$1
  shift
  env "$@" HOME="$dir/home" "$dir/app/Keldo_Node_Tray" > "$dir/stdout.txt" 2>&1 &
  pid=$!
  pids+=("$pid")
}
wait_window() {  # wait_window <present|absent>: the window titled Keldo_Node, 20 s at most
  for _ in $(seq 200); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Keldo_Node"'; then
      [ "$1" = present ] && return 0
    else
      [ "$1" = absent ] && return 0
    fi
    sleep 0.1
  done
  echo "the window did not become $1" >&2
  return 1
}
stop_tray() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# measure <label> <tray> [env...]: one row of the table.
measure() {
  local label=$1 tray=$2 dir c0 c1 idle scroll rss_cfg thr_cfg rss_logs thr_logs rss_closed
  local thr_closed anon_closed gl w
  shift 2
  dir=$work/$(tr -c 'a-z0-9\n' _ <<<"$label")
  install "$dir" "$tray"
  start_tray "$dir" "$@"
  wait_window present
  sleep 4  # the worker's 5,000 lines are in, the window has settled
  # The window's figures are its own process's where it has one, else the tray process's.
  w=$(window_pid "$pid")
  w=${w:-$pid}
  rss_cfg=$(mib "$w") thr_cfg=$(threads "$w")
  # The Logs tab of the window centred on the 1280x900 screen at scale 1.
  "$click" 400 285
  sleep 2
  rss_logs=$(mib "$w") thr_logs=$(threads "$w")
  gl=no
  if grep -qE 'libGLX|_dri\.so|libLLVM' "/proc/$w/maps"; then gl=yes; fi
  [ "$label" = "software (default)" ] && awk '$6 ~ /\.so/ { print $6 }' "/proc/$w/maps" |
    sort -u > "$work/libs.txt"
  c0=$(cpu_seconds "$w")
  sleep "$span"
  c1=$(cpu_seconds "$w")
  idle=$(awk -v a="$c0" -v b="$c1" -v s="$span" 'BEGIN { printf "%.2f", 100 * (b - a) / s }')
  # 200 wheel notches over the log list.
  c0=$(cpu_seconds "$w")
  "$click" wheel 640 500 200
  sleep 0.5
  c1=$(cpu_seconds "$w")
  scroll=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", 1000 * (b - a) / 200 }')
  "$click" close Keldo_Node
  wait_window absent
  sleep 2
  rss_closed=$(mib "$pid") anon_closed=$(anon "$pid") thr_closed=$(threads "$pid")
  stop_tray
  printf '%-26s %8s %4s %9s %4s %8s %9s %11s %12s %4s %4s\n' "$label" "$rss_cfg" "$thr_cfg" \
    "$rss_logs" "$thr_logs" "$idle" "$scroll" "$rss_closed" "$anon_closed" "$thr_closed" "$gl"
}

echo "tray program under Xvfb, idle span $span s; RSS in MiB (VmRSS) and CPU of the window's"
echo "process while open (the tray process's in builds without one), of the tray process closed:"
printf '%-26s %8s %4s %9s %4s %8s %9s %11s %12s %4s %4s\n' "" "RSS cfg" "thr" "RSS logs" "thr" \
  "idle %" "ms/notch" "RSS closed" "anon closed" "thr" "GL"
measure "software (default)" "$build/bin/Keldo_Node_Tray"
measure "SDL_RENDER_DRIVER=opengl" "$build/bin/Keldo_Node_Tray" SDL_RENDER_DRIVER=opengl
if [ -n "$baseline" ]; then
  measure "baseline build" "$(cd "$baseline" && pwd)/bin/Keldo_Node_Tray"
fi

dir=$work/never
install "$dir" "$build/bin/Keldo_Node_Tray"
mkdir -p "$dir/configs"
: > "$dir/configs/HideTrayWinOnStart.txt"
start_tray "$dir"
sleep 10
printf '%-26s %8s %4s   (window never opened; anon %s)\n' "never opened" "$(mib "$pid")" \
  "$(threads "$pid")" "$(anon "$pid")"
stop_tray

echo
"$build/bin/window_logs_frame_bench" 500
echo
echo "text in many scripts beside Latin-only (window_text_bench):"
"$build/bin/window_text_bench" frame latin 500
"$build/bin/window_text_bench" frame mixed 500
"$build/bin/window_text_bench" rss latin 5
"$build/bin/window_text_bench" rss cjk 5
echo "shared libraries mapped with the default window open on the Logs tab:"
sed 's#.*/##' "$work/libs.txt" | tr '\n' ' '
echo
