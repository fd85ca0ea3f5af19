#!/usr/bin/env bash
# Runs webdriver_issue_test on a private X server (Xvfb) inside a private D-Bus session.
set -uo pipefail
test_program=${1:?usage: webdriver_issue.sh <path of webdriver_issue_test>}
for tool in Xvfb dbus-run-session WebKitWebDriver; do
    command -v "$tool" >/dev/null || { echo "webdriver_issue: $tool is missing (scripts/setup installs it)"; exit 1; }
done
work=$(mktemp -d /tmp/ombri-webdriver-XXXXXX)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 40); do
    [ -s "$work/display" ] && break
    sleep 0.5
done
[ -s "$work/display" ] || { echo "webdriver_issue: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" GTK_A11Y=none
dbus-run-session -- "$test_program"
