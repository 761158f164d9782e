#!/usr/bin/env bash
# Builds the Debian package, checks the desktop metadata with the distribution's linters, installs
# the package, runs the installed launcher against the demo module, and removes the package again.
# Needs root (dpkg). Leaves the machine as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-package
work=$(mktemp -d)
app=/usr/lib/keldo/node
cleanup() {
  rm -f "$app/runtime/Keldo_Node_Runtime" "$app/srcug/main.js"
  dpkg-query -W keldo-tray >/dev/null 2>&1 && dpkg -r keldo-tray >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "Linting desktop entries, AppStream metadata and the Flatpak manifest"
desktop-file-validate packaging/desktop/*.desktop
appstreamcli validate --no-net packaging/desktop/org.keldo.Tray.metainfo.xml
if command -v flatpak-builder >/dev/null 2>&1; then
  (cd "$work" && flatpak-builder --show-manifest "$root/packaging/flatpak/org.keldo.Tray.yml" >/dev/null)
else
  echo "flatpak-builder not installed: manifest not parsed"
fi

step "Building the package"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELDO_BUILD_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j2 --target launcher Keldo_Node_Tray
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/keldo-tray_*.deb | head -n 1)
dpkg-deb --info "$deb" | sed -n '/Package:/,/Description:/p'

step "Installing $deb"
dpkg -i "$deb" >/dev/null || { apt-get install -f -y -q >/dev/null; dpkg -i "$deb"; }
for f in "$app/Keldo_Node" "$app/Keldo_Node_Tray" "$app/assets/favicon.ico" \
         /usr/lib/keldo/server/Keldo_Server /usr/lib/keldo/server/Keldo_Server_Tray \
         /usr/bin/keldo-node /usr/bin/keldo-node-tray /usr/bin/keldo-server-tray \
         /usr/share/applications/org.keldo.NodeTray.desktop \
         /usr/share/metainfo/org.keldo.Tray.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/org.keldo.Tray.png \
         /usr/lib/systemd/user/keldo-node.service; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
desktop-file-validate /usr/share/applications/org.keldo.*.desktop

step "Running the installed launcher against the demo module"
# The module's own files go into the places the package leaves for them.
ln -s "$(command -v node)" "$app/runtime/Keldo_Node_Runtime"
cp demo/main.js "$app/srcug/main.js"
HOME=$work/home XDG_DATA_HOME= rootDataPath= keldo-node >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q "Config file found after" "$work/out.log" && break
  sleep 0.2
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$work/out.log" | head -n 30
grep -q "^RootDataPath:$work/home/.local/share/keldo/node$" "$work/out.log" \
  || { echo "the wrapper did not give a per-user data root"; exit 1; }
grep -q "Config file found after" "$work/out.log" || { echo "the demo module never wrote its config"; exit 1; }
grep -q "^Received signal: terminated$" "$work/out.log" || { echo "no signal line"; exit 1; }
[ "$status" -eq 0 ] || { echo "launcher ended with status $status"; exit 1; }
[ -f "$work/home/.local/share/keldo/node/configs/Keldo_Node_Config.json" ] \
  || { echo "config file not in the user's data root"; exit 1; }

step "Removing the package"
rm -f "$app/runtime/Keldo_Node_Runtime" "$app/srcug/main.js"
dpkg -r keldo-tray >/dev/null
for f in "$app/Keldo_Node" /usr/bin/keldo-node-tray /usr/share/applications/org.keldo.NodeTray.desktop; do
  [ ! -e "$f" ] || { echo "left behind after removal: $f"; exit 1; }
done
echo "package test passed"
