#!/usr/bin/env bash
# Installs the desktop panels scripts/host-test.sh runs the tray program on, the Wayland
# compositors scripts/wayland-window-test.sh opens its window on, and the input tool both click
# with. Kept apart from scripts/setup.sh: these are large and only the host tests need
# them. Idempotent; runs as root or through sudo.
set -euo pipefail

packages=(
  xdotool
  # xfce4-panel with its status tray plugin, and its settings daemon
  xfce4-panel xfconf
  lxqt-panel
  # KDE Plasma: the shell with its default panel, kded (whose module is the watcher) and the
  # activity manager the shell waits for
  plasma-workspace plasma-desktop kactivitymanagerd
  # MATE's panel: its default layout has the Notification Area
  mate-panel
  # MATE's Indicator Applet and the Ayatana service that owns the watcher for it
  mate-indicator-applet ayatana-indicator-application
  # Cinnamon and the watcher its status applet starts
  cinnamon xapp-sn-watcher
  # an X11 system tray (XEmbed) with no watcher
  tint2
  # GNOME Shell, run headless on Wayland, with the extension that gives it a watcher
  gnome-shell gnome-shell-extension-appindicator
  # Wayland-only sessions for the window: KWin and weston (GNOME Shell is above); what SDL's
  # Wayland driver draws with (EGL, Mesa) and the plugin that draws the window's title bar where
  # the compositor leaves that to the program, as the package depends on and recommends
  kwin-wayland weston
  libegl1 libegl-mesa0 libgl1-mesa-dri libdecor-0-plugin-1-cairo
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-hosts: all packages present"
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup-hosts: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
