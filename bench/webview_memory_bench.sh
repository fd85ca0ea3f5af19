#!/usr/bin/env bash
# Runs webview_memory_bench on a private X server (Xvfb) in a D-Bus session of its own, with no
# keyring daemon started: the program keeps its master key in the key file, as on such a desktop.
# Usage: webview_memory_bench.sh <path of webview_memory_bench> [switches]
set -uo pipefail
bench=${1:?usage: webview_memory_bench.sh <path of webview_memory_bench> [switches]}
shift
source "$(dirname "${BASH_SOURCE[0]}")/../tests/desktop/xvfb_session.sh"
desktop_session_start webview_memory_bench WebKitWebDriver
export GTK_A11Y=none
in_private_bus 1800 "$bench" "$@"
