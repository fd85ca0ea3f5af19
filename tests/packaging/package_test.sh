#!/usr/bin/env bash
# Builds the package into a temporary directory, lists its files and checks the program, the
# desktop entry, the icons, the declared dependencies, the copyright notices, the changelog and
# the manual page, then has lintian check the whole (where it is installed).
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
echo "package: $(basename "$deb")"
[ "$(basename "$deb")" = "ombri_0.1.11_amd64.deb" ] || { echo "unexpected file name"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | sort >"$work/files"
cat "$work/files"
icon_sizes="16 22 24 32 48 64 128 256"
for want in /usr/bin/ombri /usr/share/applications/com.zuvel.brevanto.desktop /usr/share/man/man1/ombri.1.gz \
    /usr/share/doc/ombri/copyright /usr/share/doc/ombri/changelog.gz; do
  grep -qx "$want" "$work/files" || { echo "missing: $want"; exit 1; }
done
for size in $icon_sizes; do
  want=/usr/share/icons/hicolor/${size}x${size}/apps/com.zuvel.brevanto.png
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
# The fonts the page names, which no library links.
for font in fonts-dejavu-core fonts-noto-cjk; do
  grep -qE "(: |, )$font(,|$| )" <<<"$fields" || { echo "Depends lacks $font"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
entry="$work/root/usr/share/applications/com.zuvel.brevanto.desktop"
grep -qx 'Exec=ombri' "$entry"
grep -qx 'Icon=com.zuvel.brevanto' "$entry"
grep -qx 'Name=Kelvra' "$entry"
grep -qx 'Name\[zh_CN\]=Ombri 免费SSL证书管理工具' "$entry"
grep -qx 'GenericName\[zh_CN\]=免费SSL证书管理工具' "$entry"
grep -qx "Comment\\[zh_CN\\]=Kelvra 免费证书助手 - Let's Encrypt 免费证书一键申请" "$entry"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi

# One picture everywhere: each icon is the front end's logo at its size (on white, as the logo is
# drawn, it differs from the logo scaled there by little), and the window's and the tray's icon,
# built into the program from icons/32x32.png, is the launcher's one of that size.
logo=$source_dir/frontend/src/assets/ombri-logo.png
for size in $icon_sizes; do
  icon=$work/root/usr/share/icons/hicolor/${size}x${size}/apps/com.zuvel.brevanto.png
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || { echo "$icon is not ${size}x${size}"; exit 1; }
  convert "$icon" -background white -flatten "$work/flat.png"
  convert "$logo" -resize "${size}x${size}" "$work/scaled.png"
  # compare's status is 1 whenever the pictures differ at all; only its measure counts here.
  difference=$({ compare -metric RMSE "$work/flat.png" "$work/scaled.png" null: 2>&1 || true; } | sed 's/.*(\(.*\))/\1/')
  echo "icon ${size}x${size}: difference from the logo $difference"
  awk -v d="$difference" 'BEGIN { exit !(d < 0.08) }' || { echo "the ${size}x${size} icon is not the logo"; exit 1; }
done
cmp "$source_dir/icons/32x32.png" "$work/root/usr/share/icons/hicolor/32x32/apps/com.zuvel.brevanto.png"
[ -x "$work/root/usr/bin/ombri" ]

# The copyright file carries the notice of every library the front end bundles: each copyright
# line of each runtime dependency's LICENSE, and the MIT permission text they share.
copyright=$work/root/usr/share/doc/ombri/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
modules=$source_dir/frontend/node_modules
if [ -d "$modules" ]; then
  for dependency in $(node -e 'console.log(Object.keys(require(process.argv[1]).dependencies).join(" "))' \
      "$source_dir/frontend/package.json"); do
    grep -q "^Files: frontend/node_modules/$dependency/\*\$" "$copyright" || { echo "copyright: no paragraph for $dependency"; exit 1; }
    grep -i '^copyright' "$modules/$dependency/LICENSE" | sed -E 's/^copyright *(\(c\))? *//I' | while read -r holder; do
      grep -qF "$holder" "$copyright" || { echo "copyright: lacks $dependency's notice: $holder"; exit 1; }
    done
  done
fi
grep -qF 'The above copyright notice and this permission notice shall be included in' "$copyright"

# The changelog's latest entry is this version's.
top=$(zcat "$work/root/usr/share/doc/ombri/changelog.gz" | head -n 1)
echo "changelog: $top"
grep -q '^ombri (0\.1\.11) ' <<<"$top" || { echo "the changelog's latest entry is not 0.1.11"; exit 1; }

# The manual page names every variable the program honours: those of the README's table but the
# driver's and the tests' own.
zcat "$work/root/usr/share/man/man1/ombri.1.gz" >"$work/ombri.1"
for option in --autostart --automation; do
  grep -qF -- "${option//-/\\-}" "$work/ombri.1" || { echo "manual page lacks $option"; exit 1; }
done
variables=$(grep -E '^\| `[A-Z_]+` \|' "$source_dir/README.md" | grep -v -E '\| (the headless driver only|the kill tests)' |
  sed -E 's/^\| `([A-Z_]+)`.*/\1/')
[ -n "$variables" ] || { echo "no variables found in the README's table"; exit 1; }
for variable in $variables; do
  grep -qx ".B $variable" "$work/ombri.1" || { echo "manual page lacks $variable"; exit 1; }
done

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --display-level '>=warning' "$deb" || { echo "lintian reports the package"; exit 1; }
  echo "lintian: no error, no warning"
else
  echo "lintian is not installed: not checked"
fi
echo "package ok"
