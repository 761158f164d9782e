#!/usr/bin/env bash
# Fetches Dear ImGui's Debian source package through apt and unpacks it where the build looks
# for it. The window is built from this source (with 32-bit characters) rather than linked to
# Debian's binary library, which holds 16-bit characters only. apt runs with a source list, a
# state folder and a cache of its own under the deps folder, so this machine's apt configuration
# and package lists are never touched; apt checks the files against the archive's signed index.
# Needs no root. Idempotent: a source already unpacked is left alone.
#   KELDO_DEPS_DIR  where the source lands (default ${XDG_CACHE_HOME:-~/.cache}/keldo-deps); the
#                   build reads the same variable, or takes -DKELDO_IMGUI_SOURCE_DIR=<folder>
set -euo pipefail
cd "$(dirname "$0")/.."

# Keep in step with cmake/KeldoImGui.cmake.
version=1.86+ds-1
deps=${KELDO_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/keldo-deps}
dest=$deps/imgui-$version
if [ -f "$dest/imgui.cpp" ]; then
  echo "fetch-imgui: source present in $dest"
  exit 0
fi

mirror=$(scripts/debian-mirror.sh bookworm | head -n 1)
[ -n "$mirror" ] || { echo "fetch-imgui: no Debian bookworm mirror in apt's sources" >&2; exit 1; }
apt_dir=$deps/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.list.d/debian-src.sources" <<SOURCES
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(-q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::Archives=$apt_dir/cache/archives")
# Root's downloads go through apt's unprivileged user, which cannot enter a private home folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

echo "fetch-imgui: reading the source index (apt-get update, private lists in $apt_dir)"
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 \
  || { cat "$apt_dir/update.log" >&2; echo "fetch-imgui: apt-get update failed" >&2; exit 1; }
work=$(mktemp -d "$deps/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetch-imgui: fetching imgui $version"
(cd "$work" && apt-get "${apt_opts[@]}" --download-only source "imgui=$version") >"$work/source.log" 2>&1 \
  || { cat "$work/source.log" >&2; echo "fetch-imgui: apt-get source failed" >&2; exit 1; }
# apt has checked the files' hashes against the signed index; dpkg-source checks them against the
# .dsc (whose own signature is the maintainer's, whose key this machine need not have).
dpkg-source -q -x "$work/imgui_$version.dsc" "$work/imgui" >"$work/unpack.log" 2>&1 \
  || { cat "$work/unpack.log" >&2; echo "fetch-imgui: dpkg-source failed" >&2; exit 1; }
rm -rf "$dest"
mv "$work/imgui" "$dest"
echo "fetch-imgui: source unpacked in $dest"
