#!/usr/bin/env bash
# Makes docs/screenshot-config.png, docs/screenshot-logs.png and docs/screenshot-weblog.png (the
# web log in headless Chromium) from a clean run of the demo node
# under the tray program, as a user of the package would see it: the demo installation at
# /opt/keldo/node/app, a fresh data root in /home/demo (the demo's first start), a network of its
# own (the web log gets its first port), Xvfb, and a private session bus with a panel that holds
# the tray icon. The Logs tab is opened with a real click. Needs root (namespaces, mounts).
#   scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-2}" --target demo window_test_xclick keldo_test_panel >/dev/null
work=$(mktemp -d)
# A PID namespace of its own: the X server, the bus and the tray end with it.
unshare --pid --net --fork --kill-child --mount-proc -- bash -euo pipefail -c '
  root=$1 work=$2
  ip link set lo up
  mount -t tmpfs tmpfs /opt
  mount -t tmpfs tmpfs /home
  mkdir -p /opt/keldo/node /home/demo
  cp -a "$root/build/demo/node/app" /opt/keldo/node/app
  source "$root/scripts/lib/desktop-session.sh"
  start_xvfb "$work" 1280x800 -dpi 96
  start_session_bus "$work"
  bus=$DBUS_SESSION_BUS_ADDRESS
  "$root/build/bin/keldo_test_panel" --stay "$bus" 30 >/dev/null &
  export HOME=/home/demo rootDataPath=/home/demo/.local/share/keldo/node
  cd "$HOME"
  /opt/keldo/node/app/Keldo_Node_Tray >"$work/tray.log" 2>&1 &
  # The first job of the demo starts 6 s after the module and runs for 10 s: shoot in it.
  for _ in $(seq 1 300); do grep -q "Job 1: transcoding" "$work/tray.log" && break; sleep 0.1; done
  sleep 4
  window=$(xwininfo -root -tree | grep "(\"Keldo_Node_Tray\" \"Keldo_Node_Tray\")" | awk "{print \$1}" | head -n 1 || true)
  [ -n "$window" ] || { echo "no window"; xwininfo -root -tree | head -20; cat "$work/tray.log"; exit 1; }
  import -window "$window" "$root/docs/screenshot-config.png"
  # The Logs tab, right of the Configuration tab: at (137, 135) in an 800x600 window.
  x=$(xwininfo -id "$window" | awk "/Absolute upper-left X/ {print \$4}")
  y=$(xwininfo -id "$window" | awk "/Absolute upper-left Y/ {print \$4}")
  "$root/build/tests/window_test_xclick" $((x + 137)) $((y + 135))
  sleep 2
  import -window "$window" "$root/docs/screenshot-logs.png"
  # The web log as a browser shows it, scrolled to its end.
  url=$(grep -o "Web log available at http://localhost:[0-9]*" "$work/tray.log" | head -n 1 | sed "s/.* at //")
  [ -n "$url" ] || { echo "no web log"; cat "$work/tray.log"; exit 1; }
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/chromium" --hide-scrollbars --window-size=1000,620 \
    --virtual-time-budget=3000 --screenshot="$root/docs/screenshot-weblog.png" "$url/" >/dev/null 2>&1
' screenshots "$root" "$work"
rm -rf "$work"
echo "screenshots: docs/screenshot-config.png docs/screenshot-logs.png docs/screenshot-weblog.png"
