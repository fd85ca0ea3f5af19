# Sourced by the desktop test scripts: a work folder and a private X server (Xvfb) for the whole
# script, and private D-Bus sessions for what runs on it.
#
# desktop_session_start NAME [TOOL...]
#   checks that Xvfb, dbus-run-session and the TOOLs are there, makes the work folder $work,
#   starts Xvfb (a 1280x900 screen) on a display that it picks itself and exports DISPLAY; when
#   the script exits, Xvfb is ended and $work removed. NAME begins the script's messages.
# start_display NAME SIZE FOLDER
#   starts another Xvfb with one screen of SIZE (WIDTHxHEIGHTxDEPTH), its files in FOLDER, and
#   exports DISPLAY for it; $xvfb_pid names it, which the caller ends.
# in_private_bus LIMIT COMMAND...
#   runs COMMAND in a D-Bus session of its own, which ends with it; after LIMIT seconds the
#   session and everything in it are ended (killed 10 seconds later if still there).

desktop_session_start() {
    local name=$1
    shift
    local tool
    for tool in Xvfb dbus-run-session "$@"; do
        command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/setup installs it)"; exit 1; }
    done
    work=$(mktemp -d "/tmp/ombri-$name-XXXXXX")
    xvfb_pid=
    trap desktop_session_end EXIT
    start_display "$name" 1280x900x24 "$work"
}

start_display() {
    local name=$1 size=$2 folder=$3
    rm -f "$folder/display"
    # Xvfb writes the number of the display it chose to fd 3. Without -noreset the server resets
    # each time its last client leaves, and drops every connection still in its setup: a program
    # starting while a short client (xwininfo, import) ends could not open the display.
    Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset 3>"$folder/display" >"$folder/xvfb.log" 2>&1 &
    xvfb_pid=$!
    local i
    for ((i = 0; i < 40; i++)); do
        [ -s "$folder/display" ] && break
        sleep 0.5
    done
    [ -s "$folder/display" ] || { echo "$name: Xvfb did not start"; cat "$folder/xvfb.log"; exit 1; }
    export DISPLAY=":$(head -n1 "$folder/display")"
}

desktop_session_end() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    # The web process may still be writing its caches as it ends.
    rm -rf "$work" 2>/dev/null || true
}

in_private_bus() {
    local limit=$1
    shift
    timeout --kill-after=10 "$limit" dbus-run-session -- "$@"
}
