// The signals that ask the program to end as the tray's quit does: a logout's SIGTERM (and
// SIGHUP when the terminal or the session goes away), and SIGINT from a terminal. Without them
// the process would end at once, before the TXT records of its canceled jobs are removed.
#pragma once

#include "layer/foundation.hpp"

#include <functional>

namespace ombri::platform {

// From now on SIGTERM, SIGHUP and SIGINT no longer end the process: the first of them calls
// `quit` with its number on a thread of the watch's own, once; later ones are ignored while the
// quit runs. SIGHUP or SIGINT ignored when this is called stays ignored; SIGTERM is always
// watched. Call it once per process.
void watch_quit_signals(std::function<void(int signal)> quit);

}  // namespace ombri::platform
