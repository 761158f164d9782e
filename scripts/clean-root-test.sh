#!/usr/bin/env bash
# Installs a built keldo-tray package into a clean Debian 12 root with nothing but its Depends and
# runs the tray program there under Xvfb with a private session bus, until its window shows and
# its tray icon registers. This catches libraries the package needs but does not depend on, such
# as the ones SDL opens with dlopen when the window opens.
#
#   scripts/clean-root-test.sh [<package.deb> <keldo_test_panel>]
#   scripts/clean-root-test.sh --base-only   (only the cached base root, made if missing: CI
#                                             makes it while it compiles)
#
# Without arguments it builds both (scripts/build-package.sh, the default preset's
# keldo_test_panel, which plays the desktop panel). Needs root (debootstrap,
# chroot, mounts) and the Debian mirror apt on this machine is configured with.
#   KELDO_CACHE_DIR  keeps the base root's tarball and the downloaded packages between runs
#                    (default ~/.cache/keldo-ci); a fresh machine builds them (a few minutes).
set -euo pipefail

base_only=0
[ "${1:-}" != --base-only ] || base_only=1
if [ "${KELDO_CLEAN_ROOT_NS:-}" != 1 ]; then
  if [ "$base_only" = 1 ]; then
    set -- --base-only
  elif [ $# -eq 0 ]; then
    cd "$(dirname "$0")/.."
    deb=$(scripts/build-package.sh | tail -n 1)
    cmake --preset default >/dev/null
    cmake --build --preset default -j "${JOBS:-2}" --target keldo_test_panel >/dev/null
    set -- "$deb" build/bin/keldo_test_panel
  fi
  [ $# -eq 2 ] || [ "$base_only" = 1 ] ||
    { echo "usage: $0 [<package.deb> <keldo_test_panel> | --base-only]" >&2; exit 2; }
  # A mount namespace of its own: the root's mounts go away with the script, whatever happens.
  KELDO_CLEAN_ROOT_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

if [ "$base_only" = 0 ]; then
  deb=$(readlink -f "$1")
  panel=$(readlink -f "$2")
fi
src=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
arch=$(dpkg --print-architecture)
cache=${KELDO_CACHE_DIR:-$HOME/.cache/keldo-ci}
tarball=$cache/$suite-minbase-$arch.tar.gz
work=$(mktemp -d)
root=$work/root
pids=()
mounts=()
# The root's mounts, unmounted in reverse order before anything is removed.
mount_in_root() {
  mount "$@"
  mounts+=("${*: -1}")
}
# Mount points at or below a folder, as this process sees them.
mounts_under() {
  awk -v w="$1" '$5 == w || index($5, w "/") == 1 { print $5 }' /proc/self/mountinfo
}
cleanup() {
  local i
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Anything still running inside the root was started by this script (the module's worker).
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$root"* ]] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  # Removing a folder with a mount inside would remove what the mount shows (the package cache,
  # or worse): leave the folder rather than risk that.
  if [ -n "$(mounts_under "$work")" ]; then
    echo "clean root: still mounted under $work, not removing it: $(mounts_under "$work" | tr '\n' ' ')" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() { echo "clean root: $*" >&2; exit 1; }

url=$("$src/scripts/debian-mirror.sh" "$suite" | head -n 1)
[ -n "$url" ] || fail "no Debian $suite mirror in /etc/apt/sources.list*"

mkdir -p "$cache/archives/partial" "$cache/lists/partial"
if [ ! -f "$tarball" ]; then
  step "Building a minimal Debian $suite root (once; kept in $cache)"
  timeout 1200 debootstrap --variant=minbase "$suite" "$work/base" "$url" >"$work/debootstrap.log" 2>&1 \
    || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed"; }
  tar -C "$work/base" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$work/base"
fi
[ "$base_only" = 0 ] || { echo "clean root: the base root is in $tarball"; exit 0; }

step "Unpacking the clean root"
mkdir -p "$root"
tar -C "$root" -xzf "$tarball"
# The root keeps the device nodes debootstrap made: nothing of this machine's /dev goes in.
mount_in_root -t proc proc "$root/proc"
mount_in_root --bind "$cache/archives" "$root/var/cache/apt/archives"
mount_in_root --bind "$cache/lists" "$root/var/lib/apt/lists"
# A booted system has a machine id (libdbus, which SDL uses, aborts without one); a chroot has
# not booted, so it gets one here.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$root/etc/machine-id"
echo >>"$root/etc/machine-id"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
before=$(in_root dpkg-query -W -f='${Package}\n' | wc -l)

step "Installing $(basename "$deb") with only its Depends"
cp "$deb" "$root/tmp/keldo-tray.deb"
export DEBIAN_FRONTEND=noninteractive
timeout 600 chroot "$root" apt-get update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update failed"; }
timeout 900 chroot "$root" apt-get install -y -q --no-install-recommends /tmp/keldo-tray.deb \
  >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; fail "installing the package failed"; }
echo "$(($(in_root dpkg-query -W -f='${Package}\n' | wc -l) - before)) packages added to the base root"
missing=$(in_root sh -c 'for f in /usr/lib/keldo/*/Keldo_*; do ldd "$f"; done' | grep 'not found' | sort -u || true)
[ -z "$missing" ] || fail "libraries not found: $missing"

# The module comes from its own installation: here the demo module on Debian's node, installed
# after the checks above (node brings no display libraries, so it cannot hide a missing one).
step "Adding the demo module"
timeout 600 chroot "$root" apt-get install -y -q --no-install-recommends nodejs >"$work/apt.log" 2>&1 \
  || { tail -n 30 "$work/apt.log"; fail "installing nodejs failed"; }
ln -s /usr/bin/node "$root/usr/lib/keldo/node/runtime/Keldo_Node_Runtime"
cp "$src/demo/main.js" "$root/usr/lib/keldo/node/srcug/main.js"

step "Running the tray program in the clean root"
# Xvfb and the bus run outside; the root reaches both through abstract sockets.
Xvfb -displayfd 8 -screen 0 1280x800x24 -nolisten tcp -noreset 8>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do
  [ -s "$work/display" ] && break
  sleep 0.2
done
display=$(head -n 1 "$work/display")
[ -n "$display" ] || fail "Xvfb did not start"
{ read -r bus; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
  --address="unix:abstract=/tmp/keldo-clean-root-$$")
[ -n "$bus_pid" ] || fail "dbus-daemon did not start"
pids+=("$bus_pid")
echo "display :$display, bus $bus"

timeout 60 "$panel" "$bus" 45 >"$work/panel.log" 2>&1 &
panel_pid=$!
# chroot, env and the wrapper each exec the next, so $! is the tray program itself.
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
  DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus" /usr/bin/keldo-node-tray >"$work/tray.log" 2>&1 &
tray=$!
pids+=("$tray")

window=""
for _ in $(seq 1 150); do
  window=$(xwininfo -display ":$display" -root -tree 2>/dev/null | grep '("Keldo_Node_Tray" "Keldo_Node_Tray")' | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$tray" 2>/dev/null || break
  sleep 0.2
done
icon=""
if [ -n "$window" ]; then
  icon=$(xprop -display ":$display" -id "$(awk '{print $1}' <<<"$window")" -notype 32c _NET_WM_ICON \
    2>/dev/null | cut -c1-40 || true)
fi
registered=0
wait "$panel_pid" && registered=1
cat "$work/panel.log"
kill -TERM "$tray" 2>/dev/null || true
status=0
wait "$tray" || status=$?
head -n 40 "$work/tray.log"
[ -n "$window" ] || fail "the window did not show"
echo "window: $window"
echo "window icon: $icon"
[[ "$icon" =~ _NET_WM_ICON\ =\ [1-9] ]] || fail "the window has no icon"
[ "$registered" -eq 1 ] || fail "the tray icon did not register"
grep -q "SDL_CreateWindow\|Failed loading" "$work/tray.log" && fail "the window failed to open"
[ "$status" -eq 0 ] || fail "the tray program ended with status $status"
echo "clean root test passed"
