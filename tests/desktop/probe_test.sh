#!/usr/bin/env bash
# Runs the shell probe on a private X server and D-Bus session; the probe page reports its
# checks (served files, policy, bridge, events, refused navigation, links for the system's
# browser, clicked for real) and the program's status says whether all passed.
set -uo pipefail
probe=${1:?usage: probe_test.sh <path of desktop_probe>}
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_session.sh"
desktop_session_start probe_test xdotool
mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_CACHE_HOME="$work/home/cache" NO_AT_BRIDGE=1 GTK_A11Y=none
# The system's browser is a script that notes the addresses it is given.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$work/browser" <<BROWSER
#!/bin/sh
echo "\$1" >>"$work/opened.txt"
BROWSER
chmod +x "$work/browser"
cat >"$XDG_DATA_HOME/applications/probe-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Probe browser
Exec=$work/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=probe-browser.desktop\nx-scheme-handler/https=probe-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"

in_private_bus 120 "$probe" >"$work/out.log" 2>"$work/err.log" &
probe_pid=$!
# Real clicks on the page's three links once it has laid them out (100px from the left, at
# 100, 200 and 300px from the top of the window): plain, new-window, and with Ctrl held.
for _ in $(seq 120); do grep -q '^probe: ready for clicks' "$work/out.log" && break; sleep 0.5; done
window=$(xdotool search --onlyvisible --name 'Ombri' 2>/dev/null | head -n1)
if [ -n "$window" ]; then
    xdotool mousemove --window "$window" 150 130 click 1
    xdotool mousemove --window "$window" 150 230 click 1
    xdotool mousemove --window "$window" 150 330 keydown ctrl click 1 keyup ctrl
fi
wait "$probe_pid"
status=$?
grep '^probe:' "$work/out.log" || tail -n 20 "$work/err.log"
# The browser starts on its own; give it a moment to write.
for _ in $(seq 20); do [ "$(cat "$work/opened.txt" 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.5; done
opened=$(sort "$work/opened.txt" 2>/dev/null | tr '\n' ' ')
echo "opened in the browser: ${opened:-nothing}"
if [ "$opened" != "http://127.0.0.1:65530/blank http://127.0.0.1:65530/ctrl " ]; then
    echo "probe_test: expected the new-window and the Ctrl-clicked link in the browser, not the plain one"
    status=1
fi
if [ "$status" -eq 0 ]; then
    echo "desktop_probe: 1 passed, 0 failed"
else
    echo "desktop_probe: 0 passed, 1 failed (status $status)"
fi
exit "$status"
