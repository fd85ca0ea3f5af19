#!/usr/bin/env bash
# Smoke test of the real program on a private X server (Xvfb) and a private D-Bus session per
# case, with HOME and the XDG folders in a temporary directory:
#   shown        - a plain start shows the 1040x720 window with the embedded page rendered;
#   autostart    - --autostart keeps the window hidden; a second launch exits 0 and shows it;
#   tray         - the tray icon (a StatusNotifierItem) with its id, tooltip and menu; its
#                  activation (the primary button's click) shows the window; the quit item
#                  ends with 0; without a tray host closing the window ends the program with
#                  0 as that item does, and the log says why;
#   tray_host    - with a tray host (a stand-in StatusNotifier watcher) the icon registers
#                  with it and closing the window hides it; activation brings it back;
#   broken_db    - ssl_cert.db that cannot be opened ends start-up with status 101;
#   screen_*     - on a screen of its own smaller than the window's default size, with a work
#                  area that is, or scaled (GDK_SCALE), the window opens within the work area: at
#                  most its default of 1040x720 and at least the page's minimum of 860x600, in
#                  the display's logical pixels, or the whole work area where that is smaller.
# Screenshots stay in <build>/desktop_smoke/ for a person to look at.
set -uo pipefail

if [ "${1:-}" = "--case" ]; then
    mode=case
    shift
    case_name=$1 prog=$2 work=$3 shots=$4 close_window=$5 tray_host=$6 work_area=$7
else
    mode=main
    usage="usage: smoke_test.sh <ombri> <desktop_close_window> <desktop_tray_host> <desktop_work_area>"
    prog=${1:?$usage} close_window=${2:?$usage} tray_host=${3:?$usage} work_area=${4:?$usage}
fi

convert=/usr/bin/convert
import=/usr/bin/import
identifier=com.zuvel.brevanto
source_dir=${OMBRI_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

# Polls a condition every half second, at most $1 times.
wait_for() {
    local tries=$1
    shift
    local i
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}

# The program's main window: class "ombri", larger than GTK's hidden leader window.
main_window_id() {
    xwininfo -root -tree 2>/dev/null | grep '("ombri" "Ombri")' | while read -r id _; do
        local w
        w=$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {print $2}')
        if [ -n "$w" ] && [ "$w" -ge 400 ]; then
            echo "$id"
            break
        fi
    done
}

main_window_viewable() {
    local id
    id=$(main_window_id)
    [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}

# True when the window's picture shows a rendered page: text gives many colours; and when the
# stand-in front end is embedded, its body turns blue only after the bridge has answered.
page_rendered() {
    local id=$1 shot=$2
    "$import" -window "$id" "$shot" 2>/dev/null || return 1
    local colours
    colours=$("$convert" "$shot" -format %k info: 2>/dev/null) || return 1
    [ "${colours:-0}" -ge 8 ] || return 1
    if grep -q 'name="ombri-standin"' "$source_dir/dist/index.html" 2>/dev/null; then
        local pixel
        pixel=$("$convert" "$shot" -format '%[pixel:p{520,500}]' info: 2>/dev/null)
        [ "$pixel" = "srgb(29,78,216)" ] || return 1
    fi
    return 0
}

# The bus name of the program's tray icon, once it is published.
tray_name() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o 'org\.kde\.StatusNotifierItem-[0-9]*-1' | head -n1
}

tray_published() {
    [ -n "$(tray_name)" ]
}

# The screens of the screen_* cases and the window's size on each, in the screen's pixels:
# WIDTHxHEIGHT, after a @ the scale of GDK_SCALE, and after a + the work area (X,Y,WIDTH,HEIGHT)
# that a window manager with a panel publishes; without one the work area is the whole screen.
declare -A screen_window=(
    [1024x768]=1024x720
    [800x560]=800x560
    [900x700]=900x700
    [1920x1080@2]=1920x1080
    [2560x1440@2]=2080x1440
    [1280x900+0,24,1280,650]=1040x650
    [1024x768+0,32,1024,500]=1024x500
)

# Starts the program and waits for its window: $pid is the program, $id its window and
# $geometry the window's size as WIDTHxHEIGHT (the caller's variables).
start_shown() {
    "$prog" >"$base/first.log" 2>&1 &
    pid=$!
    wait_for 120 main_window_viewable || fail "the window did not show"
    id=$(main_window_id)
    geometry=$(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
}

fail() {
    echo "FAIL [$case_name]: $*"
    exit 1
}

run_case() {
    local base="$work/$case_name"
    mkdir -p "$base/home" "$base/data" "$base/config"
    export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config"
    export XDG_CACHE_HOME="$base/home/.cache" NO_AT_BRIDGE=1 GTK_A11Y=none
    local data_dir="$XDG_DATA_HOME/$identifier"
    local pid

    case $case_name in
    shown)
        local id geometry
        start_shown
        [ "$geometry" = "1040x720" ] || fail "window size $geometry, expected 1040x720"
        wait_for 120 page_rendered "$id" "$base/window.png" || fail "the embedded page was not rendered (see $shots/shown.png)"
        cp "$base/window.png" "$shots/shown.png" 2>/dev/null
        kill -0 "$pid" 2>/dev/null || fail "the program ended"
        kill "$pid"
        wait "$pid" 2>/dev/null
        ;;
    autostart)
        "$prog" --autostart >"$base/first.log" 2>&1 &
        pid=$!
        # The tray icon is built in the step of start-up just before the window would show.
        wait_for 120 tray_published || fail "the tray icon was not published"
        sleep 1
        kill -0 "$pid" 2>/dev/null || fail "the program ended"
        main_window_viewable && fail "--autostart showed the window"
        "$import" -window root "$shots/autostart-hidden.png" 2>/dev/null
        timeout 60 "$prog" >"$base/second.log" 2>&1
        local status=$?
        [ "$status" -eq 0 ] || fail "the second launch ended with status $status"
        wait_for 120 main_window_viewable || fail "the second launch did not show the first one's window"
        wait_for 120 page_rendered "$(main_window_id)" "$base/window.png" || fail "the page was not rendered after the second launch"
        cp "$base/window.png" "$shots/second-launch.png" 2>/dev/null
        kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
        kill "$pid"
        wait "$pid" 2>/dev/null
        ;;
    tray)
        "$prog" --autostart >"$base/first.log" 2>&1 &
        pid=$!
        wait_for 120 tray_published || fail "the tray icon was not published"
        local name item=/StatusNotifierItem
        name=$(tray_name)
        get() {
            gdbus call --session --dest "$name" --object-path "$item" \
                --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
        }
        [ "$(get Id)" = "(<'main-tray'>,)" ] || fail "tray id: $(get Id)"
        get ToolTip | grep -q "'Ombri 免费SSL证书管理工具'" || fail "the tooltip lacks the title"
        [ "$(get ItemIsMenu)" = "(<false>,)" ] || fail "the primary button would open the menu"
        # This session has no StatusNotifier watcher, so no host shows the icon: closing the
        # window will end the program rather than hide it for good, and the log says why.
        wait_for 40 grep -q 'tray: no StatusNotifier host is present, so closing the window ends the program' \
            "$data_dir/app.log" || fail "app.log does not say that no tray host is present"
        local layout
        layout=$(gdbus call --session --dest "$name" --object-path /MenuBar \
            --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
        echo "$layout" | grep -q "(1, {'label': <'打开 Ombri 免费SSL证书管理工具'>}, @av \[\])>, <(2, {'label': <'立即检查续期'>}, @av \[\])>, <(3, {'type': <'separator'>}, @av \[\])>, <(4, {'label': <'退出'>}" ||
            fail "tray menu: $layout"
        main_window_viewable && fail "--autostart showed the window"
        gdbus call --session --dest "$name" --object-path "$item" \
            --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activation failed"
        wait_for 120 main_window_viewable || fail "activating the tray icon did not show the window"
        gdbus call --session --dest "$name" --object-path /MenuBar \
            --method com.canonical.dbusmenu.Event 4 clicked '<0>' 0 >/dev/null || fail "the quit item failed"
        wait "$pid"
        local status=$?
        [ "$status" -eq 0 ] || fail "quit ended with status $status"
        # Started again, shown, and closed: with no tray host to bring a hidden window back, the
        # close ends the program as the quit item does.
        "$prog" >"$base/second.log" 2>&1 &
        pid=$!
        wait_for 120 main_window_viewable || fail "the second start did not show the window"
        host_answers() {
            [ "$(grep -c 'tray: no StatusNotifier host is present' "$data_dir/app.log")" -ge 2 ]
        }
        wait_for 40 host_answers || fail "the second start did not learn that no tray host is present"
        "$close_window" "$(main_window_id)" >/dev/null
        local ended=false
        wait_for 40 eval '! kill -0 "$pid" 2>/dev/null' && ended=true
        if [ "$ended" != true ]; then
            kill "$pid" 2>/dev/null
            fail "closing the window without a tray host did not end the program"
        fi
        wait "$pid"
        status=$?
        [ "$status" -eq 0 ] || fail "closing the window ended the program with status $status"
        grep -q 'desktop: the window was closed and no tray host shows the icon, so the program ends' \
            "$data_dir/app.log" || fail "app.log does not say why closing the window ended the program"
        ;;
    tray_host)
        "$tray_host" >"$base/host.log" 2>&1 &
        local host=$!
        wait_for 40 grep -qx ready "$base/host.log" || fail "the stand-in tray host did not start"
        "$prog" --autostart >"$base/first.log" 2>&1 &
        pid=$!
        wait_for 120 tray_published || fail "the tray icon was not published"
        local name
        name=$(tray_name)
        wait_for 40 grep -qx "registered $name" "$base/host.log" || fail "the icon did not register with the tray host"
        wait_for 40 grep -q 'tray: a StatusNotifier host shows the tray icon' "$data_dir/app.log" ||
            fail "app.log does not say that a tray host shows the icon"
        gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
            --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activation failed"
        wait_for 120 main_window_viewable || fail "activating the tray icon did not show the window"
        local closed
        closed=$("$close_window" "$(main_window_id)")
        [ "$closed" = hidden ] || fail "closing the window with a tray host: $closed, expected hidden"
        main_window_viewable && fail "the closed window is still shown"
        kill -0 "$pid" 2>/dev/null || fail "the program ended when the window was closed"
        gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
            --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activation failed"
        wait_for 120 main_window_viewable || fail "activating the tray icon did not bring the window back"
        gdbus call --session --dest "$name" --object-path /MenuBar \
            --method com.canonical.dbusmenu.Event 4 clicked '<0>' 0 >/dev/null || fail "the quit item failed"
        wait "$pid"
        local status=$?
        kill "$host" 2>/dev/null
        [ "$status" -eq 0 ] || fail "quit ended with status $status"
        ;;
    screen_*)
        # The case's own screen, and the size the window must open at on it.
        local screen=${case_name#screen_}
        local expected=${screen_window[$screen]}
        local size=${screen%%+*}
        if [[ $size == *@* ]]; then
            export GDK_SCALE=${size#*@}
            size=${size%@*}
        fi
        source "$(dirname "${BASH_SOURCE[0]}")/xvfb_session.sh"
        start_display "$case_name" "${size}x24" "$base"
        trap 'kill "$xvfb_pid" 2>/dev/null' EXIT
        if [[ $screen == *+* ]]; then
            local area=${screen#*+}
            "$work_area" ${area//,/ } >"$base/work_area.log" 2>&1 &
            publisher=$!
            trap 'kill "$publisher" "$xvfb_pid" 2>/dev/null' EXIT
            wait_for 40 grep -qx ready "$base/work_area.log" || fail "the work area was not published"
        fi
        local id geometry
        start_shown
        "$import" -window root "$shots/$case_name.png" 2>/dev/null
        kill "$pid"
        wait "$pid" 2>/dev/null
        [ "$geometry" = "$expected" ] || fail "window size $geometry, expected $expected"
        ;;
    broken_db)
        mkdir -p "$data_dir/ssl_cert.db"
        timeout 120 "$prog" >"$base/first.log" 2>&1
        local status=$?
        [ "$status" -eq 101 ] || fail "start-up ended with status $status, expected 101"
        grep -q 'failed to init app state: ERR_DB: 数据库操作失败' "$data_dir/app.log" ||
            fail "app.log lacks the start-up failure line"
        [ -z "$(main_window_id)" ] || fail "a window remained"
        ;;
    *)
        fail "unknown case"
        ;;
    esac
    echo "ok [$case_name]"
    exit 0
}

if [ "$mode" = case ]; then
    run_case
fi

source "$(dirname "${BASH_SOURCE[0]}")/xvfb_session.sh"
desktop_session_start smoke_test gdbus xwininfo "$import" "$convert"
shots=${OMBRI_BINARY_DIR:-$work}/desktop_smoke
mkdir -p "$shots"

passed=0
failed=0
cases=(shown autostart tray tray_host broken_db)
for screen in "${!screen_window[@]}"; do
    cases+=("screen_$screen")
done
for case_name in "${cases[@]}"; do
    if in_private_bus 300 bash "${BASH_SOURCE[0]}" --case "$case_name" "$prog" "$work" "$shots" \
        "$close_window" "$tray_host" "$work_area" 2>"$work/$case_name.dbus.log"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "--- output of [$case_name]:"
        tail -n 20 "$work/$case_name/first.log" 2>/dev/null
    fi
done
echo "desktop_smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
