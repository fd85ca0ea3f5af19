#!/usr/bin/env bash
# Builds the package into a temporary directory, lists its files and checks the program, the
# desktop entry, the icons and the declared dependencies.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
echo "package: $(basename "$deb")"
[ "$(basename "$deb")" = "ombri_0.1.11_amd64.deb" ] || { echo "unexpected file name"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/files"
cat "$work/files"
for want in /usr/bin/ombri \
            /usr/share/applications/com.zuvel.brevanto.desktop \
            /usr/share/icons/hicolor/32x32/apps/com.zuvel.brevanto.png \
            /usr/share/icons/hicolor/128x128/apps/com.zuvel.brevanto.png \
            /usr/share/icons/hicolor/256x256/apps/com.zuvel.brevanto.png; do
  grep -qx "$want" "$work/files" || { echo "missing: $want"; exit 1; }
done
# Nothing of the tests or the build goes in.
if grep -E '_tests$|ombri_driver|/include/|\.a$' "$work/files"; then echo "unexpected files"; exit 1; fi

fields=$(dpkg-deb -f "$deb" Package Version Architecture Depends)
echo "$fields"
grep -qx 'Package: ombri' <<<"$fields"
grep -qx 'Version: 0.1.11' <<<"$fields"
grep -qx 'Architecture: amd64' <<<"$fields"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsqlite3-0 libssl3 libsecret-1-0; do
  grep -q "$lib" <<<"$fields" || { echo "Depends lacks $lib"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
entry="$work/root/usr/share/applications/com.zuvel.brevanto.desktop"
grep -qx 'Exec=ombri' "$entry"
grep -qx 'Icon=com.zuvel.brevanto' "$entry"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
[ -x "$work/root/usr/bin/ombri" ]
echo "package ok"
