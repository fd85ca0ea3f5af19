#!/usr/bin/env bash
# Runs the shell probe on a private X server and D-Bus session; the probe page reports its
# checks (served files, policy, bridge, events, refused navigation) and the program's status
# says whether all passed.
set -uo pipefail
probe=${1:?usage: probe_test.sh <path of desktop_probe>}
work=$(mktemp -d /tmp/ombri-probe-XXXXXX)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 40); do [ -s "$work/display" ] && break; sleep 0.5; done
[ -s "$work/display" ] || { echo "probe_test: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -p "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_CACHE_HOME="$work/home/cache" NO_AT_BRIDGE=1 GTK_A11Y=none
timeout 120 dbus-run-session -- "$probe" >"$work/out.log" 2>"$work/err.log"
status=$?
grep '^probe:' "$work/out.log" || tail -n 20 "$work/err.log"
if [ "$status" -eq 0 ]; then
    echo "desktop_probe: 1 passed, 0 failed"
else
    echo "desktop_probe: 0 passed, 1 failed (status $status)"
fi
exit "$status"
