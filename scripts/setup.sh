#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and package, then
# fetches Dear ImGui's Debian source package for the build (scripts/fetch-imgui.sh: through apt,
# with a source list and package lists of its own, so apt's configuration here is not changed).
# Idempotent: packages and a source already present are left alone. Installs as root or through
# sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and test frameworks; dpkg-dev (dpkg-source) and xz-utils unpack ImGui's source
  build-essential cmake pkg-config git clang libclang-rt-14-dev dpkg-dev xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libsdbus-c++-dev libsystemd-dev libmicrohttpd-dev libcpp-httplib-dev libstb-dev
  libsdl2-dev libfreetype-dev libfontconfig-dev libx11-dev
  # a software OpenGL driver: only for the window bench's SDL_RENDER_DRIVER=opengl row
  libgl1-mesa-dri
  fonts-dejavu-core
  # the window's fallback faces for CJK and emoji (monochrome); DejaVu stays the default face
  fonts-noto-cjk fonts-symbola
  # the module's JavaScript runtime (the demo and the tests run real modules on it)
  nodejs
  # test and benchmark peers: private D-Bus, X server, screenshots, HTTP clients and load
  dbus-daemon dbus-bin xvfb xauth x11-apps x11-utils libxtst-dev imagemagick curl wrk nginx-light time
  # an X11-only system tray (XEmbed, no StatusNotifierWatcher) for the tray program's host test
  trayer
  # a real desktop launcher (gio) that starts programs from desktop shortcuts in tests
  libglib2.0-bin
  # a real browser (headless) that renders the web log page in tests and for its screenshot
  chromium
  # static checks of the scripts and the C++ sources (scripts/lint.sh)
  shellcheck clang-tidy
  # packaging checks: linters, the manifest parser, a clean Debian root for the package
  desktop-file-utils appstream file lintian flatpak-builder debootstrap man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node may come from another Debian-compatible source that names the binary differently.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exec scripts/fetch-imgui.sh
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: ${#missing[@]} Debian packages are missing: ${missing[*]}"
echo "setup: reading the package lists (apt-get update)"
"${sudo_cmd[@]}" apt-get update -qq
# What apt is about to fetch, with the packages these pull in, before it fetches anything.
read -r count bytes < <(apt-get install --print-uris -qq --no-install-recommends "${missing[@]}" \
  | awk '$1 ~ /^\x27/ { n++; b += $3 } END { printf "%d %d\n", n, b }')
size="about $((bytes / 1000000)) MB"
[ "$bytes" -ge 1000000 ] || size="under 1 MB"
echo "setup: installing them with what they need: $count packages, $size to download (more on" \
  "disk); this can take a few minutes"
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
exec scripts/fetch-imgui.sh
