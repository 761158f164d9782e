#!/usr/bin/env bash
# The tray program on real desktop panels from Debian's packages (scripts/setup-hosts.sh installs
# them): for each host, brought up alone on Xvfb under a private session bus with HOME and XDG_*
# in a temporary folder, a copy of the node demo installation is started and checked as a user
# sees it:
#   - the icon is drawn (its blue in a screenshot of the panel), and the warning icon (its amber)
#     while the demo module runs its first job;
#   - a left click and a right click each do something on screen (a menu or the window appears);
#   - Exit chosen from the host's own menu with the keyboard ends the program with status 0;
#   - the host's log has no line about the item.
# Usage: scripts/host-test.sh [host...]   (default: every host below)
#   KEEP=1 keeps each host's folder (screenshots, the host's and the tray's logs) after a pass;
#   MONITOR=1 also records the bus traffic there.
# Hosts: xfce (xfce4-panel), lxqt (lxqt-panel), plasma (KDE Plasma's shell), mate (mate-panel's Notification Area), ayatana
#   (MATE's Indicator Applet with the Ayatana service), cinnamon, tint2 (an X11 tray, XEmbed),
#   gnome (GNOME Shell headless on Wayland with the AppIndicator extension; no X server for the
#   program).
#   A host whose packages are missing is skipped with a line saying so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
demo=$root/build/demo/node
[ -x "$demo/app/Keldo_Node_Tray" ] || { echo "build the default preset first (no $demo)"; exit 1; }

hosts=("$@")
[ ${#hosts[@]} -gt 0 ] || hosts=(xfce lxqt plasma mate ayatana cinnamon tint2 gnome)
failed=0
source scripts/lib/desktop-session.sh

# The colours of the two icons (demo/make-icons.sh): the tile's blue and the warning tile's amber.
blue="2F6FD6"
amber="E8940C"

# One host's whole run: this script again, inside a PID namespace of its own so every process it
# starts ends with it (see the end of the script).
run_host() {  # run_host <host> <work>
  unshare --pid --fork --kill-child --mount-proc -- "$root/scripts/host-test.sh" --in-namespace "$1" "$2"
}

# Each bring-up starts the panel with its output in <work>/host.log and sets `band`, the part of
# the screen the panel takes (Xvfb's screen is 1280x1024, GNOME's 1280x800, so the window, 800x600
# in the middle, leaves the panel free). Where a host differs it also sets: `needs_watcher` (0:
# an X11 tray), `noise` (its own lines about every item), `menu_button` (the button that opens
# the item's menu for Exit), `exit_keys` (the keys that choose Exit there) and `input` (gnome:
# screenshots and input through the shell).
bring_up_lxqt() {  # bring_up_lxqt <work>: one panel at the bottom with the status notifier only
  band=1280x40+0+984
  # The panel says so whenever any item leaves the bus, as ours does at Exit.
  noise='^Service ":1\.[0-9]+" unregistered$'

  mkdir -p "$XDG_CONFIG_HOME/lxqt"
  printf '%s\n' '[General]' '__userfile__=true' 'panels=panel1' '' '[panel1]' 'plugins=statusnotifier' \
    'position=Bottom' 'panelSize=32' 'iconSize=22' 'alignment=-1' '' '[statusnotifier]' \
    'type=statusnotifier' >"$XDG_CONFIG_HOME/lxqt/panel.conf"
  lxqt-panel >"$1/host.log" 2>&1 &
}

# Plasma's default layout: a panel at the bottom whose system tray draws the items; the watcher
# is a module of kded, the activity manager something the shell waits for. No window manager.
bring_up_plasma() {  # bring_up_plasma <work>
  # The tray's end of the panel only: the launchers at its left have blues of their own.
  band=600x44+680+980
  # The watcher's note of every item it registers and drops.
  noise='^(Registering ":1\.[0-9]+/StatusNotifierItem" to system tray|Service  ":1\.[0-9]+" unregistered)$'
  export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
  kded5 >>"$1/host.log" 2>&1 &
  /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd >>"$1/host.log" 2>&1 &
  plasmashell >>"$1/host.log" 2>&1 &
}

# MATE's default layout: the Notification Area (which owns the watcher) on the top panel, with no
# window manager.
bring_up_mate() {  # bring_up_mate <work>
  band=1280x30+0+0
  XDG_CURRENT_DESKTOP=MATE mate-panel >"$1/host.log" 2>&1 &
}

# Cinnamon's default panel at the bottom; its status applet bus-activates the watcher.
bring_up_cinnamon() {  # bring_up_cinnamon <work>
  band=1280x44+0+980
  # The status applet's note of every icon it adds and removes.
  noise='JS LOG: \[LookingGlass/info\] (Adding|Removing) XAppStatusIcon: '
  XDG_CURRENT_DESKTOP=X-Cinnamon cinnamon --replace >"$1/host.log" 2>&1 &
}

# tint2's own default panel at the bottom: an X11 system tray, no StatusNotifierWatcher.
bring_up_tint2() {  # bring_up_tint2 <work>
  band=1280x40+0+984
  needs_watcher=0
  mkdir -p "$XDG_CONFIG_HOME/tint2"
  cp /etc/xdg/tint2/tint2rc "$XDG_CONFIG_HOME/tint2/"
  # Its notes of every icon docked and gone.
  noise='(add|remove)_icon: '
  tint2 >"$1/host.log" 2>&1 &
  # The program docks only where a tray exists when it starts, else it shows its window: wait
  # for the tray (11-16 s on tint2's first start, which builds an icon cache).
  wait_for 60 grep -q "systray started" "$1/host.log" || { echo "tint2: no system tray"; return 1; }
}

# MATE's Indicator Applet on a top panel of its own (set before the panel starts, so the default
# layout is not used) and the Ayatana application service, which owns the watcher. The menu
# opens on a left click; a right click gives the applet's own menu.
bring_up_ayatana() {  # bring_up_ayatana <work>
  band=1280x30+0+0
  menu_button=1
  local top=org.mate.panel.toplevel:/org/mate/panel/toplevels/top/
  local object=org.mate.panel.object:/org/mate/panel/objects/indicators/
  gsettings set "$top" orientation top
  gsettings set "$top" size 24
  gsettings set "$object" object-type applet
  gsettings set "$object" applet-iid IndicatorAppletFactory::IndicatorApplet
  gsettings set "$object" toplevel-id top
  gsettings set "$object" position 0
  gsettings set org.mate.panel toplevel-id-list "['top']"
  gsettings set org.mate.panel object-id-list "['indicators']"
  /usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service >>"$1/host.log" 2>&1 &
  XDG_CURRENT_DESKTOP=MATE mate-panel >>"$1/host.log" 2>&1 &
}

# GNOME Shell headless on Wayland (no X server for the program) with the AppIndicator extension
# and the test extension of desktop-session.sh (Eval, screenshots, clicks and keys).
bring_up_gnome() {  # bring_up_gnome <work>
  band=1280x32+0+0
  input=gnome
  # Up does not wrap to the last item in the shell's menus; Down stops at it.
  exit_keys=(Down Down Down Down Down Down Down Down Down Down Down Down Return)
  start_gnome_shell "$1" wayland-host-test
}

bring_up_xfce() {  # bring_up_xfce <work>: one panel on top with the status tray plugin only
  band=1280x40+0+0
  local channel=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
  mkdir -p "$channel"
  cat >"$channel/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
EOF
  xfce4-panel >"$1/host.log" 2>&1 &
}

host_session() {  # host_session <host> <work> <demo> <blue> <amber>
  local host=$1 work=$2 demo=$3 blue=$4 amber=$5 band needs_watcher=1 noise='^$' menu_button=3 input=x11
  local exit_keys=(Up Return)
  isolate_home "$work"
  start_xvfb "$work" 1280x1024
  # Cinnamon's watcher and MATE's applets are started by the bus: their output is in
  # services.log, which is checked with the host's log.
  start_session_bus "$work"
  # MONITOR=1: the bus traffic in <work>/bus.log, to see what a host asks the item for.
  if [ "${MONITOR:-0}" = 1 ]; then dbus-monitor --session >"$work/bus.log" 2>&1 & fi
  has_watcher() { bus_name_owned org.kde.StatusNotifierWatcher; }
  "bring_up_$host" "$work"
  if [ "$needs_watcher" = 1 ]; then
    wait_for 60 has_watcher || { echo "$host: no StatusNotifierWatcher"; cat "$work/host.log"; return 1; }
  fi

  # The demo installation, with its window kept closed at start so only the panel is on screen.
  cp -a "$demo" "$work/node"
  mkdir -p "$work/node/configs"
  touch "$work/node/configs/HideTrayWinOnStart.txt"
  # What the host logged before the program started is not about the item (Cinnamon's watcher
  # warns about a menu of its own while it starts, under load).
  local host_from services_from
  host_from=$(($(wc -l <"$work/host.log") + 1))
  services_from=$(($(wc -l <"$work/services.log") + 1))
  "$work/node/app/Keldo_Node_Tray" >"$work/tray.log" 2>&1 &
  local tray=$!
  local ok=1
  # Screenshots, clicks and keys: through the X server, or through the shell on Wayland.
  shot() {
    if [ "$input" = gnome ]; then
      gnome_screenshot "$work/$1.png"
    else
      import -silent -window root "$work/$1.png"
    fi
  }
  click_at() {  # click_at <x> <y> <button>
    if [ "$input" = gnome ]; then gnome_eval "hostTest.click($1, $2, $3)" >/dev/null
    else xdotool mousemove "$1" "$2" click "$3"; fi
  }
  press() {  # press <key>...: X keysym names, which Clutter's KEY_ names follow
    local k
    for k in "$@"; do
      if [ "$input" = gnome ]; then gnome_eval "hostTest.key('$k')" >/dev/null; sleep 0.2
      else xdotool key "$k"; fi
    done
  }
  icon_drawn() { shot icon; [ "$(count_colour "$work/icon.png" "$blue" "$band")" -gt 40 ]; }
  warning_drawn() { shot warning; [ "$(count_colour "$work/warning.png" "$amber" "$band")" -gt 40 ]; }
  # An X11 tray may take a while to start (tint2 builds its icon cache the first time).
  if wait_for 60 icon_drawn; then echo "$host: icon drawn"; else echo "$host: FAIL icon not drawn"; ok=0; fi
  if wait_for 30 warning_drawn; then echo "$host: warning icon drawn"; else echo "$host: FAIL no warning icon"; ok=0; fi
  wait_for 30 icon_drawn || true  # the job ends: the normal icon again

  # Where the icon is: the middle of its blue pixels in the panel.
  local x y
  read -r x y < <(locate_colour "$work/icon.png" "$blue" "$band")
  # A click does something when the screen changes (a menu or the window opens); Escape closes
  # a menu again.
  clicked() {  # clicked <button>
    shot before
    click_at "$x" "$y" "$1"
    sleep 1.5
    shot after
    local diff
    diff=$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)
    press Escape
    sleep 0.5
    [ "${diff%% *}" -gt 500 ]
  }
  if [ "$x" -gt 0 ] && clicked 1; then echo "$host: left click shows something"; else echo "$host: FAIL left click shows nothing"; ok=0; fi
  if [ "$x" -gt 0 ] && clicked 3; then echo "$host: right click shows something"; else echo "$host: FAIL right click shows nothing"; ok=0; fi
  # The program's X windows (its window, once a click opened it), as a window manager names
  # them in its log: 0x plus the id in hex.
  local ours='' id
  if [ "$input" = x11 ]; then
    for id in $(xdotool search --class keldo 2>/dev/null); do ours+=$(printf '|0x%x\\b' "$id"); done
  fi

  # Exit: the last item of the host's menu, chosen with the keyboard.
  click_at "$x" "$y" "$menu_button"
  sleep 1.5
  press "${exit_keys[@]}"
  local status=0 gone=0
  for _ in $(seq 1 100); do
    if ! kill -0 "$tray" 2>/dev/null; then gone=1; break; fi
    sleep 0.2
  done
  if [ "$gone" = 1 ]; then
    wait "$tray" || status=$?
    if [ "$status" = 0 ]; then echo "$host: Exit ends with status 0"; else echo "$host: FAIL Exit ended with $status"; ok=0; fi
  else
    echo "$host: FAIL Exit from the menu did not end the program"
    ok=0
  fi

  # Nothing in the host's log about the item or the window: its bus name, object paths, id, menu
  # or window ids.
  # A host's own notice of an item coming or leaving (`noise`) is what it says for every item.
  # The bus daemon's own lines (which service it starts for whom) are not the services'.
  # Each filter may find nothing to pass on, which is no failure here.
  local said
  said=$({ tail -n +"$host_from" "$work/host.log"; tail -n +"$services_from" "$work/services.log" |
    grep -v '^dbus-daemon\[' || true; } | { grep -v -E "$noise" || true; } |
    grep -i -E "keldo|StatusNotifierItem|dbusmenu|:1\.[0-9]+|MenuBar$ours" || true)
  if [ -n "$said" ]; then
    printf '%s\n' "$said"
    echo "$host: FAIL the host logged the lines above about the item"
    ok=0
  else
    echo "$host: host log clean"
  fi
  [ "$ok" = 1 ]
}

# Re-run by run_host inside the host's namespace: that host's session alone.
if [ "${1:-}" = --in-namespace ]; then
  host_session "$2" "$3" "$demo" "$blue" "$amber"
  exit
fi

for host in "${hosts[@]}"; do
  case $host in
    xfce) command -v xfce4-panel >/dev/null || { echo "$host: skipped, xfce4-panel not installed"; continue; } ;;
    lxqt) command -v lxqt-panel >/dev/null || { echo "$host: skipped, lxqt-panel not installed"; continue; } ;;
    ayatana) [ -x /usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service ] &&
      [ -e /usr/share/mate-panel/applets/org.mate.applets.Indicator.mate-panel-applet ] ||
      { echo "$host: skipped, mate-indicator-applet or ayatana-indicator-application not installed"; continue; } ;;
    plasma) command -v plasmashell >/dev/null && command -v kded5 >/dev/null &&
      [ -x /usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd ] ||
      { echo "$host: skipped, plasma-workspace, plasma-desktop or kactivitymanagerd not installed"; continue; } ;;
    mate) command -v mate-panel >/dev/null || { echo "$host: skipped, mate-panel not installed"; continue; } ;;
    cinnamon) command -v cinnamon >/dev/null || { echo "$host: skipped, cinnamon not installed"; continue; } ;;
    gnome) [ -d /usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com ] ||
      { echo "$host: skipped, gnome-shell or its AppIndicator extension not installed"; continue; } ;;
    tint2) command -v tint2 >/dev/null || { echo "$host: skipped, tint2 not installed"; continue; } ;;
    *) echo "unknown host: $host"; exit 2 ;;
  esac
  run_reported "$host" run_host
done
exit "$failed"
