#!/usr/bin/env bash
# Builds the programs and runs a demo installation in the foreground, with the demo module as the
# worker. Ctrl-C stops it.
#   scripts/demo.sh              node module under the console launcher (coloured log lines)
#   scripts/demo.sh server       server module under the console launcher (web page on 8265)
#   scripts/demo.sh tray         node module under the tray program (needs a desktop session)
#   scripts/demo.sh server-tray  server module under the tray program
# The demo keeps its config file in build/demo/<node|server>/configs; delete that folder to see
# the first start again.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-node}
case "$mode" in
  node) exe=build/demo/node/app/Keldo_Node ;;
  server) exe=build/demo/server/app/Keldo_Server ;;
  tray) exe=build/demo/node/app/Keldo_Node_Tray ;;
  server-tray) exe=build/demo/server/app/Keldo_Server_Tray ;;
  *)
    echo "usage: $0 [node|server|tray|server-tray]" >&2
    exit 2
    ;;
esac

# Says what it installs, and how much, before it downloads anything.
scripts/setup.sh
echo "demo: configuring the build (preset default)"
cmake --preset default >/dev/null
# The demo target copies the programs into the demo installations and builds what they need.
echo "demo: building the programs and the demo installation (a few minutes the first time)"
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target demo

if [ ! -x "$exe" ]; then
  echo "demo: $exe was not built (is its program part of this tree yet?)" >&2
  exit 1
fi
if [[ "$mode" == *tray && -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "demo: no DISPLAY or WAYLAND_DISPLAY; the tray program needs a desktop session" >&2
fi
echo "demo: running $exe (Ctrl-C to stop)"
exec "$exe"
