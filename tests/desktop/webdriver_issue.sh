#!/usr/bin/env bash
# Runs webdriver_issue_test's cases on a private X server (Xvfb), each in a private D-Bus session.
set -uo pipefail
test_program=${1:?usage: webdriver_issue.sh <path of webdriver_issue_test>}
for tool in Xvfb dbus-run-session gnome-keyring-daemon WebKitWebDriver; do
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
# Each case in a D-Bus session of its own, so that no program of one case can keep the
# single-instance name for the next; timeout ends the whole case, its programs included.
cases=$("$test_program" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
[ -n "$cases" ] || { echo "webdriver_issue: no test cases listed"; exit 1; }
# The program keeps its master key in the Secret Service, as on a desktop whose login keyring is
# open: inside each session a keyring daemon, in folders of the case's own, makes and unlocks its
# login collection with a throw-away password before the case runs.
in_session='set -u
keyring=$1
shift
mkdir -p "$keyring/data" "$keyring/run" && chmod 700 "$keyring/run"
printf %s ombri-test-keyring | HOME=$keyring XDG_DATA_HOME=$keyring/data XDG_RUNTIME_DIR=$keyring/run \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || { echo "webdriver_issue: no keyring daemon"; exit 1; }
exec "$@"'
status=0
n=0
for name in $cases; do
    n=$((n + 1))
    timeout --kill-after=10 300 dbus-run-session -- bash -c "$in_session" in_session "$work/keyring-$n" \
        "$test_program" --gtest_filter="$name" || status=1
done
exit "$status"
