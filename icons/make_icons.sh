#!/usr/bin/env bash
# Makes the program's icons from the front end's logo, so that the window, the tray, the launcher
# and the page show one picture: the logo's white corners made transparent, then each hicolor
# size, and the Windows icon file. Run it again after the logo changes (needs ImageMagick).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
logo=$here/../frontend/src/assets/ombri-logo.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
last=$(($(identify -format %w "$logo") - 1))
convert "$logo" -alpha set -fuzz 8% -fill none \
    -draw "color 0,0 floodfill" -draw "color $last,0 floodfill" \
    -draw "color 0,$last floodfill" -draw "color $last,$last floodfill" "$work/logo.png"
for size in 16 22 24 32 48 64 128 256; do
    convert "$work/logo.png" -filter Lanczos -resize "${size}x${size}" -strip "PNG32:$here/${size}x${size}.png"
done
convert "$work/logo.png" -strip -define icon:auto-resize=256,48,32,16 "$here/icon.ico"
