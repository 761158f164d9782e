# shellcheck shell=bash
# Shared by the scripts that run the programs on a desktop (host-test.sh and
# wayland-window-test.sh, sourced again inside each run's PID namespace; package-test.sh and
# screenshots.sh): a private desktop session (HOME and XDG_* in a temporary folder, a session bus,
# an X server), GNOME Shell headless on Wayland with a test extension of ours, and pixel helpers
# for screenshots. Every function that starts a process leaves it in the background; the
# namespace ends it. The scripts themselves use run_reported, outside any namespace.

# Runs <command> <name> <work> in a new temporary <work> folder and says how it went: the
# folder is removed after a pass (kept with KEEP=1) and kept after a failure. Sets `failed=1` on
# a failure.
run_reported() {  # run_reported <name> <command...>
  local name=$1 work start
  shift
  work=$(mktemp -d)
  start=$SECONDS
  if "$@" "$name" "$work"; then
    echo "$name: passed ($((SECONDS - start)) s)"
    if [ "${KEEP:-0}" = 1 ]; then echo "$name: files kept in $work"; else rm -rf "$work"; fi
  else
    echo "$name: FAILED ($((SECONDS - start)) s); its files are in $work"
    # shellcheck disable=SC2034  # the sourcing script's result
    failed=1
  fi
}

wait_for() {  # wait_for <seconds> <command...>: polls every 0.2 s
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# HOME and XDG_* in <work>, set before the bus starts so the services it starts use them too.
isolate_home() {  # isolate_home <work>
  export HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_DATA_HOME=$1/home/.local/share
  export XDG_CACHE_HOME=$1/home/.cache XDG_RUNTIME_DIR=$1/runtime
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

start_xvfb() {  # start_xvfb <work> <width>x<height> [more Xvfb options]: exports DISPLAY
  local work=$1 size=$2
  shift 2
  Xvfb -displayfd 8 -screen 0 "${size}x24" "$@" -nolisten tcp -noreset 8>"$work/display" >/dev/null 2>&1 &
  wait_for 30 test -s "$work/display" || { echo "Xvfb did not start"; return 1; }
  DISPLAY=:$(head -n 1 "$work/display")
  export DISPLAY
}

# The session bus, in the foreground so that the services it starts on demand write to
# <work>/services.log. Exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {  # start_session_bus <work>
  dbus-daemon --session --nofork --print-address=9 9>"$1/bus-address" >"$1/services.log" 2>&1 &
  wait_for 30 test -s "$1/bus-address" || { echo "dbus-daemon did not start"; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$1/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

bus_name_owned() {  # bus_name_owned <name>
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}

# GNOME Shell headless on Wayland, 1280x800, with the AppIndicator extension (the tray's
# watcher) and a small extension of ours that allows Eval and screenshots (unsafe mode) and gives
# virtual pointer and keyboard devices: hostTest.click(x, y, button), hostTest.key(keyval name).
# Its output goes to <work>/host.log; exports WAYLAND_DISPLAY and unsets DISPLAY.
start_gnome_shell() {  # start_gnome_shell <work> <socket name>
  unset DISPLAY
  # The shell gives up at start without a system bus; an empty private one will do.
  dbus-daemon --session --nofork --print-address=9 9>"$1/system-bus-address" >/dev/null 2>&1 &
  wait_for 30 test -s "$1/system-bus-address" || { echo "gnome: no system bus"; return 1; }
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$1/system-bus-address")
  export DBUS_SYSTEM_BUS_ADDRESS
  local uuid=host-test@test.invalid
  local ext=$XDG_DATA_HOME/gnome-shell/extensions/$uuid
  mkdir -p "$ext"
  printf '{"uuid": "%s", "name": "Host test", "description": "Input and screenshots for tests", "shell-version": ["43"]}\n' \
    "$uuid" >"$ext/metadata.json"
  cat >"$ext/extension.js" <<'JS'
const { Clutter, GLib } = imports.gi;
const Main = imports.ui.main;

function init() {}

function enable() {
  global.context.unsafe_mode = true;
  const seat = Clutter.get_default_backend().get_default_seat();
  const pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  const keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
  globalThis.hostTest = {
    click(x, y, button) {
      const t = GLib.get_monotonic_time();
      pointer.notify_absolute_motion(t, x, y);
      pointer.notify_button(t + 1000, button, Clutter.ButtonState.PRESSED);
      pointer.notify_button(t + 2000, button, Clutter.ButtonState.RELEASED);
    },
    key(name) {
      const t = GLib.get_monotonic_time();
      keyboard.notify_keyval(t, Clutter[`KEY_${name}`], Clutter.KeyState.PRESSED);
      keyboard.notify_keyval(t + 1000, Clutter[`KEY_${name}`], Clutter.KeyState.RELEASED);
    },
  };
  // GNOME starts in the overview, which would cover the top bar's menus and the windows.
  if (Main.layoutManager._startingUp)
    Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
  else
    Main.overview.hide();
}

function disable() {
  globalThis.hostTest = null;
}
JS
  gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com', '$uuid']"
  gsettings set org.gnome.shell disable-user-extensions false
  # The shell greets root with a banner, which would count as something a click showed.
  gsettings set org.gnome.desktop.notifications show-banners false
  export WAYLAND_DISPLAY=$2
  gnome-shell --headless --virtual-monitor 1280x800 --wayland --no-x11 \
    --wayland-display="$WAYLAND_DISPLAY" >"$1/host.log" 2>&1 &
  gnome_ready() { gnome_eval 'imports.ui.main.overview.visible' | grep -q "(true, 'false')"; }
  wait_for 60 gnome_ready || { echo "gnome: the shell did not come up"; return 1; }
}

gnome_eval() {  # gnome_eval <javascript>: runs it in the shell, prints (success, result)
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Eval "$1" 2>/dev/null
}

gnome_screenshot() {  # gnome_screenshot <png>
  gdbus call --session --dest org.gnome.Shell.Screenshot --object-path /org/gnome/Shell/Screenshot \
    --method org.gnome.Shell.Screenshot.Screenshot false false "$1" >/dev/null
}

# Pixels of colour <rrggbb> (within a tolerance of 24 per channel) in <band> of the screenshot
# (an ImageMagick crop geometry).
count_colour() {  # count_colour <png> <rrggbb> <band>
  local hex=$2 r g b
  r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
  convert "$1" -crop "$3" +repage -depth 8 RGB:- | od -An -v -tu1 -w3 | awk -v r="$r" -v g="$g" -v b="$b" '
    function d(x, y) { return x > y ? x - y : y - x }
    NF == 3 && d($1, r) <= 24 && d($2, g) <= 24 && d($3, b) <= 24 { n++ }
    END { print n + 0 }'
}

# The middle of the pixels of colour <rrggbb> (same tolerance) in <band>, in screen coordinates;
# "0 0" when there are none.
locate_colour() {  # locate_colour <png> <rrggbb> <band>
  local hex=$2 r g b geometry=${3%%+*} offset=${3#*+}
  r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
  convert "$1" -crop "$3" +repage -depth 8 RGB:- | od -An -v -tu1 -w3 |
    awk -v r="$r" -v g="$g" -v b="$b" -v w="${geometry%%x*}" -v left="${offset%%+*}" -v top="${offset#*+}" '
    function d(x, y) { return x > y ? x - y : y - x }
    NF == 3 && d($1, r) <= 24 && d($2, g) <= 24 && d($3, b) <= 24 { sx += i % w; sy += int(i / w); n++ }
    NF == 3 { i++ }
    END { if (n) printf "%d %d\n", left + sx / n, top + sy / n; else print "0 0" }'
}

# The bounding box of the pixels of exactly colour <rrggbb> (within 2 per channel) on the whole
# screenshot: "left top width height", or "0 0 0 0" when there are none.
colour_box() {  # colour_box <png> <rrggbb>
  local hex=$2 r g b w
  r=$((16#${hex:0:2})) g=$((16#${hex:2:2})) b=$((16#${hex:4:2}))
  w=$(identify -format %w "$1")
  convert "$1" -depth 8 RGB:- | od -An -v -tu1 -w3 | awk -v r="$r" -v g="$g" -v b="$b" -v w="$w" '
    function d(x, y) { return x > y ? x - y : y - x }
    NF == 3 && d($1, r) <= 2 && d($2, g) <= 2 && d($3, b) <= 2 {
      x = i % w; y = int(i / w)
      if (!n || x < x0) x0 = x
      if (!n || x > x1) x1 = x
      if (!n || y < y0) y0 = y
      if (!n || y > y1) y1 = y
      n++
    }
    NF == 3 { i++ }
    END { if (n) printf "%d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1; else print "0 0 0 0" }'
}
