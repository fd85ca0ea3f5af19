#!/usr/bin/env bash
# Runs webdriver_issue_test's cases on a private X server (Xvfb), each in a private D-Bus session.
set -uo pipefail
test_program=${1:?usage: webdriver_issue.sh <path of webdriver_issue_test>}
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_session.sh"
desktop_session_start webdriver_issue gnome-keyring-daemon WebKitWebDriver xdotool
export GTK_A11Y=none
# Each case in a D-Bus session of its own, so that no program of one case can keep the
# single-instance name for the next; the limit ends the whole case, its programs included.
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
    keyring=$work/keyring-$n
    case $name in
    *WithoutALoginKeyring)
        # No keyring daemon is started: the program's first call has the bus start one, which finds
        # no login keyring and so has no default collection. Its folders are the case's own.
        mkdir -p "$keyring/data" "$keyring/run" && chmod 700 "$keyring/run"
        HOME=$keyring XDG_DATA_HOME=$keyring/data XDG_RUNTIME_DIR=$keyring/run \
            in_private_bus 300 "$test_program" --gtest_filter="$name" || status=1
        ;;
    *)
        in_private_bus 300 bash -c "$in_session" in_session "$keyring" \
            "$test_program" --gtest_filter="$name" || status=1
        ;;
    esac
done
exit "$status"
