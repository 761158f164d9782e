#!/usr/bin/env bash
# Draws the project's own icons and writes them where the programs and the packaging expect them:
#   demo/assets/favicon.ico, demo/assets/favicon-warning.ico   (16, 24, 32, 48, 64, 256 px)
#   demo/assets/icons/hicolor/<n>x<n>/apps/keldo-tray-favicon{,-warning}.png   the same two by
#                                   name, for panels that take names only (16 to 128 px)
#   packaging/icons/hicolor/<n>x<n>/apps/org.keldo.Tray.png         (16, 22, 24, 32, 48, 64, 128, 256 px)
#   packaging/icons/hicolor/scalable/apps/org.keldo.Tray.svg
# The shapes are defined once below on a 256-unit grid and used for both the raster images and
# the SVG. Needs ImageMagick's convert. The outputs are committed; rerun after changing a shape.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
assets=$root/demo/assets
icons=$root/packaging/icons/hicolor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# [SHAPES] 256-unit grid.
tile="8,8 247,247"            # rounded square, corners of radius 48
tile_radius=48
bar="66,52 108,204"           # the K's stem
arms="108,110 168,52 226,52 150,128 228,204 170,204 108,146"
badge_centre="194,194"        # warning badge: a red disc with a white ring and a white "!"
badge_radius=54
bang_bar="186,156 202,202"
bang_dot_centre="194,220"
bang_dot_radius=9
blue="#2F6FD6"
amber="#E8940C"
red="#C62828"

# Renders at 4x and scales down, so the edges of the small sizes are anti-aliased.
render() {  # render <out.png> <tile colour> <with badge: 0|1>
  local draw=(-fill "$2" -draw "scale 4,4 roundrectangle $tile $tile_radius,$tile_radius"
              -fill white -draw "scale 4,4 rectangle $bar polygon $arms")
  if [ "$3" = 1 ]; then
    local cx=${badge_centre%,*} cy=${badge_centre#*,}
    draw+=(-fill white -draw "scale 4,4 circle $cx,$cy $cx,$((cy - badge_radius - 8))"
           -fill "$red" -draw "scale 4,4 circle $cx,$cy $cx,$((cy - badge_radius))"
           -fill white -draw "scale 4,4 rectangle $bang_bar"
           -draw "scale 4,4 circle $bang_dot_centre ${bang_dot_centre%,*},$((${bang_dot_centre#*,} - bang_dot_radius))")
  fi
  convert -size 1024x1024 xc:none "${draw[@]}" "$1"
}

# PNGs without time stamps, so a rerun with unchanged shapes changes no committed file.
shrink() {  # shrink <big.png> <size> <out.png>
  convert "$1" -filter Lanczos -resize "$2x$2" -depth 8 -strip -define png:exclude-chunks=date,time "$3"
}

make_ico() {  # make_ico <big.png> <out.ico>
  local parts=()
  for s in 16 24 32 48 64 256; do
    shrink "$1" "$s" "$work/ico-$s.png"
    parts+=("$work/ico-$s.png")
  done
  convert "${parts[@]}" -strip "$2"
}

render "$work/normal.png" "$blue" 0
render "$work/warning.png" "$amber" 1

mkdir -p "$assets"
make_ico "$work/normal.png" "$assets/favicon.ico"
make_ico "$work/warning.png" "$assets/favicon-warning.ico"

# The tray's own theme: panels look names up in <theme>/<n>x<n>/apps/ at their icon size.
tray_theme=$assets/icons/hicolor
tray_sizes="16 22 24 32 48 64 128"
mkdir -p "$tray_theme"
{
  dirs=$(for s in $tray_sizes; do printf '%sx%s/apps\n' "$s" "$s"; done | paste -sd,)
  printf '[Icon Theme]\nName=Hicolor\nComment=Keldo tray icons\nDirectories=%s\n' "$dirs"
  for s in $tray_sizes; do printf '\n[%sx%s/apps]\nSize=%s\nContext=Applications\n' "$s" "$s" "$s"; done
} >"$tray_theme/index.theme"
for s in $tray_sizes; do
  mkdir -p "$tray_theme/${s}x${s}/apps"
  shrink "$work/normal.png" "$s" "$tray_theme/${s}x${s}/apps/keldo-tray-favicon.png"
  shrink "$work/warning.png" "$s" "$tray_theme/${s}x${s}/apps/keldo-tray-favicon-warning.png"
done

for s in 16 22 24 32 48 64 128 256; do
  mkdir -p "$icons/${s}x${s}/apps"
  shrink "$work/normal.png" "$s" "$icons/${s}x${s}/apps/org.keldo.Tray.png"
done

mkdir -p "$icons/scalable/apps"
read -r x0 y0 x1 y1 <<<"${tile//,/ }"
read -r bx0 by0 bx1 by1 <<<"${bar//,/ }"
cat >"$icons/scalable/apps/org.keldo.Tray.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="$x0" y="$y0" width="$((x1 - x0))" height="$((y1 - y0))" rx="$tile_radius" fill="$blue"/>
  <rect x="$bx0" y="$by0" width="$((bx1 - bx0))" height="$((by1 - by0))" fill="#FFFFFF"/>
  <polygon points="$arms" fill="#FFFFFF"/>
</svg>
EOF

echo "icons written to $assets and $icons"
