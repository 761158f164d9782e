#!/usr/bin/env bash
# Builds the Debian package, lints it (lintian, desktop entries, AppStream, the systemd units, the
# Flatpak manifest), installs it and checks what a user meets: the commands' options and their
# message for a missing module, the menu entries' TryExec, the installed launcher against the demo
# module, and the tray's desktop shortcut started through a real desktop launcher. Removes the
# package again. Needs root (dpkg). Leaves the machine as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
app=/usr/lib/keldo/node
cleanup() {
  rm -f "$app/runtime/Keldo_Node_Runtime" "$app/srcug/main.js"
  dpkg-query -W keldo-tray >/dev/null 2>&1 && dpkg -r keldo-tray >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "package test: $*" >&2; exit 1; }

step "Parsing the Flatpak manifest"
(cd "$work" && flatpak-builder --show-manifest "$root/packaging/flatpak/org.keldo.Tray.yml" >/dev/null)

step "Configuring with tests off needs no node (the sandboxed build has none)"
unshare --mount -- bash -c 'for n in node nodejs; do
    p=$(command -v "$n") && mount --bind /dev/null "$(readlink -f "$p")"
  done
  ! command -v node >/dev/null || [ ! -x "$(command -v node)" ] || exit 1
  cmake -S . -B "$1" -DKELDO_BUILD_TESTS=OFF >/dev/null' nonode "$work/nonode"

step "Building the package"
deb=$(scripts/build-package.sh | tail -n 1)
build=$(dirname "$deb")
dpkg-deb --info "$deb" | sed -n '/Package:/,/Description:/p'

step "Linting the package, its desktop entries and AppStream metadata"
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
desktop-file-validate "$build"/packaging/desktop/*.desktop
appstreamcli validate --no-net packaging/desktop/org.keldo.Tray.metainfo.xml

step "Installing $deb"
dpkg -i "$deb" >/dev/null || { apt-get install -f -y -q >/dev/null; dpkg -i "$deb"; }
for f in "$app/Keldo_Node" "$app/Keldo_Node_Tray" "$app/keldo-tray-window" "$app/assets/favicon.ico" \
         "$app/assets/icons/hicolor/index.theme" \
         "$app/assets/icons/hicolor/22x22/apps/keldo-tray-favicon-warning.png" \
         /usr/lib/keldo/server/Keldo_Server /usr/lib/keldo/server/Keldo_Server_Tray \
         /usr/bin/keldo-node /usr/bin/keldo-node-tray /usr/bin/keldo-server /usr/bin/keldo-server-tray \
         /usr/share/man/man1/keldo-node.1.gz /usr/share/man/man1/keldo-server-tray.1.gz \
         /usr/share/applications/org.keldo.Tray.Node.desktop \
         /usr/share/applications/org.keldo.Tray.Server.desktop \
         /usr/share/metainfo/org.keldo.Tray.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/org.keldo.Tray.png \
         /usr/share/doc/keldo-tray/copyright /usr/share/doc/keldo-tray/changelog.gz \
         /usr/lib/systemd/user/keldo-node.service /usr/lib/systemd/user/keldo-server.service; do
  [ -e "$f" ] || fail "missing after install: $f"
done
desktop-file-validate /usr/share/applications/org.keldo.*.desktop

step "Verifying the systemd user units"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
for unit in keldo-node keldo-server; do
  systemd-analyze verify --user "/usr/lib/systemd/user/$unit.service"
  grep -qx "ExecStart=/usr/bin/$unit" "/usr/lib/systemd/user/$unit.service" \
    || fail "$unit.service does not start through /usr/bin/$unit"
  grep -qx "RestartPreventExitStatus=78" "/usr/lib/systemd/user/$unit.service" \
    || fail "$unit.service would restart a missing module forever"
  systemd-analyze security --offline=true --user "/usr/lib/systemd/user/$unit.service" \
    2>/dev/null | tail -n 1 || true
done

step "The commands' options, without starting anything"
export HOME=$work/home XDG_DATA_HOME='' rootDataPath=
mkdir -p "$HOME"
for cmd in keldo-node keldo-node-tray keldo-server keldo-server-tray; do
  out=$("$cmd" --help) || fail "$cmd --help failed"
  grep -q "^usage: $cmd \[--help | --version\]$" <<<"$out" || fail "$cmd --help: $out"
  [ "$("$cmd" --version)" = "$cmd $(dpkg-query -W -f='${Version}' keldo-tray)" ] \
    || fail "$cmd --version: $("$cmd" --version)"
  status=0
  "$cmd" --bogus 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] || fail "$cmd --bogus ended with status $status"
  grep -q "^usage: $cmd" "$work/err" || fail "$cmd --bogus printed no usage line"
  status=0
  "$cmd" --help extra >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$cmd --help extra ended with status $status"
done

step "A missing module: one line naming its folder, a status the units do not restart on"
for cmd in keldo-node keldo-server-tray; do
  status=0
  "$cmd" >"$work/out" 2>&1 || status=$?
  cat "$work/out"
  [ "$status" -eq 78 ] || fail "$cmd without its module ended with status $status"
  [ "$(wc -l <"$work/out")" -eq 1 ] || fail "$cmd printed more than one line"
  dir=${cmd#keldo-}
  grep -q "/usr/lib/keldo/${dir%-tray}/runtime/" "$work/out" || fail "$cmd did not name the module's folder"
done
[ ! -e "$HOME/.local" ] || fail "a command made a data root without a module"
# GLib, like the menus built on it, ignores an entry whose TryExec is not there.
if gio launch /usr/share/applications/org.keldo.Tray.Node.desktop >"$work/gio" 2>&1 \
   || ! grep -q "Unable to load application information" "$work/gio"; then
  cat "$work/gio"
  fail "the node's menu entry is offered without its module"
fi

step "Running the installed launcher against the demo module"
# The module's own files go into the places the package leaves for them.
ln -s "$(command -v node)" "$app/runtime/Keldo_Node_Runtime"
cp demo/main.js "$app/srcug/main.js"
keldo-node --version >/dev/null
[ ! -e "$HOME/.local" ] || fail "keldo-node --version started something"
keldo-node >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q "Config file found after" "$work/out.log" && break
  sleep 0.2
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
head -n 30 "$work/out.log"
grep -q "^RootDataPath:$HOME/.local/share/keldo/node$" "$work/out.log" \
  || fail "the wrapper did not give a per-user data root"
grep -q "Config file found after" "$work/out.log" || fail "the demo module never wrote its config"
grep -q "^Received signal: terminated$" "$work/out.log" || fail "no signal line"
[ "$status" -eq 0 ] || fail "launcher ended with status $status"
[ -f "$HOME/.local/share/keldo/node/configs/Keldo_Node_Config.json" ] \
  || fail "config file not in the user's data root"

step "The tray's desktop shortcut starts it as the menu entry does"
panel=build/bin/keldo_test_panel
if [ ! -x "$panel" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${JOBS:-2}" --target keldo_test_panel >/dev/null
fi
mkdir -p "$HOME/Desktop"
# A PID namespace of its own: whatever the desktop launcher starts ends with it.
unshare --pid --fork --kill-child --mount-proc -- bash -euo pipefail -c '
  work=$1 panel=$2
  source scripts/lib/desktop-session.sh
  start_xvfb "$work" 1280x800
  start_session_bus "$work"
  bus=$DBUS_SESSION_BUS_ADDRESS
  keldo-node-tray >"$work/tray.log" 2>&1 &
  tray=$!
  "$panel" "$bus" 45 "Create Desktop Shortcut"
  shortcut=$HOME/Desktop/Keldo_Node.desktop
  for _ in $(seq 1 100); do [ -s "$shortcut" ] && break; sleep 0.1; done
  cat "$shortcut"
  grep -qx "Exec=/usr/bin/keldo-node-tray" "$shortcut" || { echo "shortcut skips the wrapper"; exit 1; }
  kill -TERM "$tray"; wait "$tray" || true
  gio launch "$shortcut" >"$work/shortcut.log" 2>&1
  for _ in $(seq 1 150); do
    grep -q "Config file found after" "$work/shortcut.log" && break
    sleep 0.2
  done
  head -n 20 "$work/shortcut.log"
  grep -q "^RootDataPath:$HOME/.local/share/keldo/node$" "$work/shortcut.log" \
    || { echo "the shortcut did not start the tray with the per-user data root"; exit 1; }
  ! grep -q "Permission denied" "$work/shortcut.log" || { echo "the shortcut tray hit the installation folder"; exit 1; }
  grep -q "Config file found after" "$work/shortcut.log" || { echo "the shortcut tray did not run the module"; exit 1; }
  # With its module in place the menu entry loads (the second tray hands over to the first).
  gio launch /usr/share/applications/org.keldo.Tray.Node.desktop \
    || { echo "the menu entry does not load with its module installed"; exit 1; }
' shortcut "$work" "$root/$panel" || fail "desktop shortcut"

step "Removing the package"
rm -f "$app/runtime/Keldo_Node_Runtime" "$app/srcug/main.js"
dpkg -r keldo-tray >/dev/null
for f in "$app/Keldo_Node" /usr/bin/keldo-node-tray /usr/share/applications/org.keldo.Tray.Node.desktop \
         /usr/lib/systemd/user/keldo-node.service; do
  [ ! -e "$f" ] || fail "left behind after removal: $f"
done
echo "package test passed"
