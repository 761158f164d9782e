# shellcheck shell=bash
# Shared by the window benches (sourced): a temporary folder and the processes to end with the
# script, a private Xvfb and session bus (scripts/lib/desktop-session.sh), a bench installation of
# the node module, and a process's context switches. Expects `here` (this folder) and `src` (the
# source root).
# shellcheck disable=SC2154  # here and src are the sourcing bench's
# shellcheck source=../../scripts/lib/desktop-session.sh
source "$src/scripts/lib/desktop-session.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_session() {  # start_session [x]: a private session bus, and with "x" a private Xvfb first
  if [ "${1:-}" = x ]; then
    start_xvfb "$work" 1280x900 -dpi 96
    pids+=("$!")
  fi
  start_session_bus "$work"
  pids+=("$!")
}

# A temporary installation of the node module with the bench module: install <dir> <tray>; the
# window program beside the tray program goes along in builds that have one.
install() {
  mkdir -p "$1/app/runtime" "$1/app/srcug" "$1/app/assets" "$1/home" "$1/configs"
  cp "$2" "$1/app/Keldo_Node_Tray"
  [ ! -x "$(dirname "$2")/keldo-tray-window" ] || cp "$(dirname "$2")/keldo-tray-window" "$1/app/"
  ln -s "$(command -v node)" "$1/app/runtime/Keldo_Node_Runtime"
  cp "$here/chatty_module.js" "$1/app/srcug/main.js"
  cp "$src/demo/assets/favicon.ico" "$src/demo/assets/favicon-warning.ico" "$1/app/assets/"
}

switches() {  # voluntary + involuntary context switches of every thread of process $1
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

start_watcher() {  # start_watcher <build>: a tray host for the icon (a StatusNotifierWatcher), so
                   # no window opens, or stays minimized on close, for want of a tray
  "$1/bin/keldo_test_panel" --stay "$DBUS_SESSION_BUS_ADDRESS" 3600 > /dev/null 2>&1 &
  pids+=("$!")
}

window_pid() {  # window_pid <tray pid>: its window's own process, empty in builds without one
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = keldo-tray-wind ] && { echo "$c"; return; }
  done
  true
}
