#!/usr/bin/env bash
# The tray program's window on Wayland-only sessions (scripts/setup-hosts.sh installs the
# compositors): for each compositor, brought up alone under a private session bus with HOME and
# XDG_* in a temporary folder, a copy of the node demo installation is started with its window
# shown at start and only WAYLAND_DISPLAY to find a display (no DISPLAY), and the window is
# checked as a user meets it:
#   - it appears with our title at its real size: 800x600 of content on these 1x outputs;
#   - it has a title bar (drawn by the decoration plugin on GNOME and weston, by KWin itself),
#     and the title bar's close button works while the program and its module run on: it closes
#     the window beside a tray (GNOME's AppIndicator extension) and minimizes it where no tray
#     shows the icon (KWin and weston alone), as the program does on any desktop without one;
#   - the compositor knows it by the desktop entry's id (its app id), so the shell shows our icon;
#   - typing reaches it (GNOME and weston: text typed into the Node Name field and saved lands in
#     the config file; KWin offers no keyboard to a test here);
#   - the program's log has no window error and the compositor's log nothing about the window.
# Facts come from the compositor where it gives them: GNOME through Eval in the shell, KWin
# through a KWin script, weston through its protocol log; title bars and content through
# screenshots where the compositor draws nothing itself.
# Usage: scripts/wayland-window-test.sh [gnome|kwin|weston ...]   (default: all three)
#   KEEP=1 keeps each compositor's folder (screenshots, logs) after a pass.
#   A compositor whose packages are missing is skipped with a line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
demo=$root/build/demo/node
[ -x "$demo/app/Keldo_Node_Tray" ] || { echo "build the default preset first (no $demo)"; exit 1; }

compositors=("$@")
[ ${#compositors[@]} -gt 0 ] || compositors=(gnome kwin weston)
failed=0
source scripts/lib/desktop-session.sh

# One compositor's whole run: this script again, inside a PID namespace of its own so every
# process ends with it (see the end of the script).
run_compositor() {  # run_compositor <compositor> <work>
  unshare --pid --fork --kill-child --mount-proc -- "$root/scripts/wayland-window-test.sh" --in-namespace "$1" "$2"
}

# Each bring-up starts the compositor with its output in <work>/compositor.log, exports
# WAYLAND_DISPLAY and defines:
#   facts: one line per window the compositor has, "title|app id|content x y w h|title bar
#     height|decorated by", from the compositor itself where it can say;
#   click <x> <y> and key <name>... (keysym names) where input can be given ("" otherwise);
#   close_window: the user's way to close it (a click on the title bar's close button);
#   minimized: whether the window is minimized (KWin and weston have no tray here: there the
#     close button minimizes the window, the program's way back when no tray shows its icon).
bring_up_gnome() {  # bring_up_gnome <work>
  start_gnome_shell "$1" wayland-window-test
  mv "$1/host.log" "$1/compositor.log"  # the shell keeps writing to the file it opened
  compositor_noise='^$'
  facts() {
    # The frame rectangle is what the user sees as the window, title bar included (libdecor
    # draws it inside the client's surface); the content's top comes from the screenshot.
    local out
    out=$(gnome_eval "global.get_window_actors().map(a => a.meta_window).map(w => {
        const f = w.get_frame_rect();
        const app = imports.gi.Shell.WindowTracker.get_default().get_window_app(w);
        return [w.get_title(), w.get_wm_class(), f.x, f.y, f.width, f.height,
                w.is_client_decorated() ? 'client' : 'server', app ? app.get_id() : ''].join('|');
      }).join(';')") || return 0
    out=${out#(true, \'\"}
    out=${out%\"\')}
    [ -n "$out" ] || return 0
    local title app x y w h by entry
    tr ';' '\n' <<<"$out" | while IFS='|' read -r title app x y w h by entry; do
      gnome_screenshot "$work/window.png"
      local cx cy cw ch
      read -r cx cy cw ch < <(colour_box "$work/window.png" "$bg")
      echo "$title|$app ($entry)|$cx $cy $cw $ch|$((cy - y))|$by|$x $y $w $h"
    done
  }
  shot() { gnome_screenshot "$1"; }
  click() { gnome_eval "hostTest.click($1, $2, 1)" >/dev/null; }
  key() {
    local k
    for k in "$@"; do gnome_eval "hostTest.key('$k')" >/dev/null; sleep 0.1; done
  }
  close_window() { click "$((cx + cw - 16))" "$((cy - title_h / 2))"; }
}

bring_up_kwin() {  # bring_up_kwin <work>
  # The installed binary carries a file capability this machine's kernel refuses to grant.
  cp /usr/bin/kwin_wayland "$1/kwin_wayland"
  export WAYLAND_DISPLAY=wayland-window-test
  KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$1/kwin_wayland" --virtual --width 1280 --height 800 \
    --no-lockscreen --no-global-shortcuts --no-kactivities --socket "$WAYLAND_DISPLAY" \
    >"$1/compositor.log" 2>&1 &
  wait_for 30 bus_name_owned org.kde.KWin || { echo "kwin: did not come up"; return 1; }
  # Our KWin scripts print with a marker of their own.
  compositor_noise='^js: KWT[0-9]+ '
  kwin_script() {  # kwin_script <javascript>: runs it in KWin, prints what it printed
    # A name of its own each time (callers run in subshells, so no counter): KWin refuses to
    # load a script under a name it holds.
    local tag file id
    tag=KWT$(date +%s%N)
    file=$work/$tag.js
    printf 'function out(s) { print("%s " + s); }\n%s\nprint("%s end");\n' "$tag" "$1" "$tag" >"$file"
    id=$(dbus-send --session --print-reply --dest=org.kde.KWin /Scripting \
      org.kde.kwin.Scripting.loadScript "string:$file" "string:$tag" | awk '/int32/ { print $2 }')
    dbus-send --session --print-reply --dest=org.kde.KWin "/$id" org.kde.kwin.Script.run >/dev/null
    wait_for 10 grep -q "^js: $tag end" "$work/compositor.log" || true
    dbus-send --session --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.unloadScript "string:$tag"
    sed -n "s/^js: $tag \(.*\)/\1/p" "$work/compositor.log" | grep -v '^end$' || true
  }
  facts() {
    # frameGeometry is the window with KWin's own decoration; bufferGeometry the client's
    # surface, here its content.
    kwin_script 'workspace.clientList().forEach(c => {
        const f = c.frameGeometry, b = c.bufferGeometry;
        out([c.caption, c.desktopFileName + " (" + c.resourceClass + ")", [b.x, b.y, b.width, b.height].join(" "),
             b.y - f.y, c.noBorder ? "none" : "server", [f.x, f.y, f.width, f.height].join(" ")].join("|"));
      });'
  }
  minimized() { [ "$(kwin_script 'workspace.clientList().forEach(c => out(c.minimized));')" = true ]; }
  shot() { :; }
  click() { :; }
  key() { :; }
  # No pointer for a test here (KWin's fake input is a Wayland protocol without a command-line
  # client on Debian): the decoration's close button is asked through KWin itself, which sends
  # the window the same close request a click on that button sends.
  close_window() { kwin_script 'workspace.clientList().forEach(c => { if (c.caption == "Keldo_Node") c.closeWindow(); });' >/dev/null; }
  input=none
}

bring_up_weston() {  # bring_up_weston <work>
  # weston's X11 backend on an Xvfb: its output is an X window that xdotool and import reach;
  # the program still gets only WAYLAND_DISPLAY. The protocol log (the proto scope) says what
  # the window asked of weston.
  start_xvfb "$1" 1280x800
  export WAYLAND_DISPLAY=wayland-window-test
  weston --debug --logger-scopes=log,proto --backend=x11-backend.so --use-pixman --width=1280 \
    --height=800 --socket="$WAYLAND_DISPLAY" >"$1/compositor.log" 2>&1 &
  wait_for 30 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || { echo "weston: did not come up"; return 1; }
  wait_for 30 grep -q "launching '.*weston-desktop-shell'" "$1/compositor.log" || true
  compositor_noise='\]\[proto\] '
  facts() {
    # The last title, app id and window geometry our toplevel asked for, while it is on screen.
    local log=$work/compositor.log title app geometry
    grep -q 'rq xdg_toplevel@[0-9]*\.destroy()' "$log" && return 0
    title=$(sed -n 's/.*rq xdg_toplevel@[0-9]*\.set_title("\(.*\)")$/\1/p' "$log" | tail -n 1)
    app=$(sed -n 's/.*rq xdg_toplevel@[0-9]*\.set_app_id("\(.*\)")$/\1/p' "$log" | tail -n 1)
    geometry=$(sed -n 's/.*rq xdg_surface@[0-9]*\.set_window_geometry(\(.*\))$/\1/p' "$log" | tail -n 1)
    [ -n "$title" ] || return 0
    import -silent -window root "$work/window.png"
    local cx cy cw ch gy gw gh
    read -r cx cy cw ch < <(colour_box "$work/window.png" "$bg")
    IFS=", " read -r _ gy gw gh <<<"$geometry"
    echo "$title|$app|$cx $cy $cw $ch|$((-gy))|client|window geometry $gw x $gh"
  }
  # weston takes a minimized window off the screen.
  minimized() {
    grep -q 'rq xdg_toplevel@[0-9]*\.set_minimized()' "$work/compositor.log" &&
      import -silent -window root "$work/minimized.png" &&
      [ "$(colour_box "$work/minimized.png" "$bg")" = "0 0 0 0" ]
  }
  shot() { import -silent -window root "$1"; }
  click() { xdotool mousemove "$1" "$2" click 1; }
  key() { xdotool key "$@"; }
  close_window() { click "$((cx + cw - 16))" "$((cy - title_h / 2))"; }
}

window_session() {  # window_session <compositor> <work> <demo>
  local compositor=$1 work=$2 demo=$3 compositor_noise input=keys ok=1
  # The window's background (window_theme.h BgColor) fills its content's edges.
  local bg=1E2128
  isolate_home "$work"
  start_session_bus "$work"
  unset DISPLAY
  # The desktop entry as the package installs it, pointed at this installation, so the shell
  # can match the window's app id to it. Before the session starts, as on a real desktop: the
  # shell matches a window to an entry once, when it appears, and reads new entries later.
  cp -a "$demo" "$work/node"
  rm -f "$work/node/configs/HideTrayWinOnStart.txt"
  mkdir -p "$XDG_DATA_HOME/applications"
  sed -e "s|^TryExec=.*|TryExec=$work/node/app/runtime/Keldo_Node_Runtime|" \
    -e "s|^Exec=.*|Exec=$work/node/app/Keldo_Node_Tray|" \
    build/packaging/desktop/org.keldo.Tray.Node.desktop >"$XDG_DATA_HOME/applications/org.keldo.Tray.Node.desktop"
  "bring_up_$compositor" "$work"

  local log_from
  log_from=$(($(wc -l <"$work/compositor.log") + 1))
  (unset DISPLAY; exec "$work/node/app/Keldo_Node_Tray") >"$work/tray.log" 2>&1 &
  local tray=$!
  # The tray's children by their program (a process's name holds 15 characters).
  local window_program=keldo-tray-wind worker_program=Keldo_Node_Runt
  child_of_tray() { pgrep -P "$tray" -x "$1" >/dev/null; }

  # The window: exactly one, ours.
  local line=""
  got_window() { line=$(facts); [ -n "$line" ] && [ "$(wc -l <<<"$line")" = 1 ] && [[ "$line" != *"|0 0 0 0|"* ]]; }
  if ! wait_for 30 got_window; then
    echo "$compositor: FAIL no window (compositor says: ${line:-nothing})"
    tail -n 20 "$work/tray.log"
    return 1
  fi
  sleep 1  # a first configure may still resize it
  got_window
  local title app box title_h decorated rest cx cy cw ch
  IFS='|' read -r title app box title_h decorated rest <<<"$line"
  read -r cx cy cw ch <<<"$box"
  echo "$compositor: window \"$title\", app id $app, content ${cw}x$ch at $cx,$cy, title bar $title_h px ($decorated-side; $rest)"
  if [ "$title" = Keldo_Node ]; then echo "$compositor: title is ours"; else echo "$compositor: FAIL title \"$title\""; ok=0; fi
  near() { [ $(($1 - $2)) -le 4 ] && [ $(($2 - $1)) -le 4 ]; }
  if near "$cw" 800 && near "$ch" 600; then
    echo "$compositor: real size"
  else
    echo "$compositor: FAIL content is ${cw}x$ch, not 800x600"
    ok=0
  fi
  if [[ "$app" == org.keldo.Tray.Node* ]]; then echo "$compositor: app id is the desktop entry's"; else echo "$compositor: FAIL app id $app"; ok=0; fi
  if [ "$compositor" = gnome ] && [[ "$app" != *"(org.keldo.Tray.Node.desktop)" ]]; then
    echo "$compositor: FAIL the shell did not match the window to the desktop entry"
    ok=0
  fi

  # The title bar: a band of 20 to 48 px above the content, drawn (the decoration plugin's
  # dark title bar on screen, where a screenshot is taken) and with a close button that works.
  local bar_ok=0
  if [ "$decorated" != none ] && [ "$title_h" -ge 20 ] && [ "$title_h" -le 48 ]; then
    bar_ok=1
    shot "$work/titlebar.png"
    if [ -s "$work/titlebar.png" ]; then
      # libdecor's cairo plugin: 080706 for the active window's bar, 303030 for an inactive one.
      local bar=${cw}x$title_h+$cx+$((cy - title_h)) dark
      dark=$(($(count_colour "$work/titlebar.png" 080706 "$bar") + $(count_colour "$work/titlebar.png" 303030 "$bar")))
      [ "$dark" -gt $((cw * title_h / 2)) ] || bar_ok=0
    fi
  fi
  if [ "$bar_ok" = 1 ]; then echo "$compositor: title bar"; else echo "$compositor: FAIL no title bar"; ok=0; fi

  # Typing: into the Node Name field, then Save; the config file shows whether it arrived.
  # Where both are at scale 1 (the Configuration tab is the one shown at start).
  if [ "$input" = keys ]; then
    local config=$work/node/configs/Keldo_Node_Config.json
    wait_for 20 grep -q '"nodeName": "demo-node"' "$config" || true
    click $((cx + 535)) $((cy + 234))
    sleep 0.3
    key End w l
    sleep 0.3
    click $((cx + 487)) $((cy + 186))
    if wait_for 10 grep -q '"nodeName": "demo-nodewl"' "$config"; then
      echo "$compositor: typing reaches the window"
    else
      echo "$compositor: FAIL typed text did not reach the config file"
      shot "$work/typing.png"
      ok=0
    fi
  else
    echo "$compositor: typing not checked (no keyboard for tests here)"
  fi

  # The close button: the window goes (or, with no tray, is minimized); the program and its
  # module stay.
  close_window
  window_gone() { [ -z "$(facts)" ] && ! child_of_tray "$window_program"; }
  if [ "$compositor" = gnome ]; then
    if wait_for 10 window_gone; then
      echo "$compositor: the close button closes the window"
    else
      echo "$compositor: FAIL the window is still there after its close button"
      ok=0
    fi
  elif wait_for 10 minimized && child_of_tray "$window_program"; then
    echo "$compositor: the close button minimizes the window (no tray in this session)"
  else
    echo "$compositor: FAIL the close button did not minimize the window"
    ok=0
  fi
  sleep 1
  if kill -0 "$tray" 2>/dev/null && child_of_tray "$worker_program"; then
    echo "$compositor: the program and its module run on"
  else
    echo "$compositor: FAIL the program or its module ended with the window"
    ok=0
  fi

  # The logs: no window error in the program's, nothing about the window in the compositor's.
  if grep -n -i -E "Error opening window|Window closed: |libdecor|EGL|wayland|xdg_" "$work/tray.log"; then
    echo "$compositor: FAIL the program logged the lines above"
    ok=0
  else
    echo "$compositor: program log clean"
  fi
  if tail -n +"$log_from" "$work/compositor.log" | grep -v -E "$compositor_noise" |
    grep -n -i -E "keldo|Keldo_Node|Window manager warning|protocol error|error.*client|client.*error"; then
    echo "$compositor: FAIL the compositor logged the lines above"
    ok=0
  else
    echo "$compositor: compositor log clean"
  fi
  [ "$ok" = 1 ]
}

# Re-run by run_compositor inside the compositor's namespace: that session alone.
if [ "${1:-}" = --in-namespace ]; then
  window_session "$2" "$3" "$demo"
  exit
fi

for compositor in "${compositors[@]}"; do
  case $compositor in
    gnome) command -v gnome-shell >/dev/null && [ -d /usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com ] ||
      { echo "$compositor: skipped, gnome-shell or its AppIndicator extension not installed"; continue; } ;;
    kwin) command -v kwin_wayland >/dev/null || { echo "$compositor: skipped, kwin-wayland not installed"; continue; } ;;
    weston) command -v weston >/dev/null || { echo "$compositor: skipped, weston not installed"; continue; } ;;
    *) echo "unknown compositor: $compositor"; exit 2 ;;
  esac
  if [ "$compositor" != kwin ] && [ ! -e /usr/lib/x86_64-linux-gnu/libdecor/plugins-1/libdecor-cairo.so ]; then
    echo "$compositor: note: libdecor-0-plugin-1-cairo is not installed; the window can have no title bar"
  fi
  run_reported "$compositor" run_compositor
done
exit "$failed"
