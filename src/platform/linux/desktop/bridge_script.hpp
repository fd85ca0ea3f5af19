// The page's side of the command and event bridge, injected at document start.
#pragma once

#include "layer/foundation.hpp"

#include <string_view>

namespace ombri::platform::desktop {

// Name of the WebKit script message handler that carries the page's calls.
inline constexpr std::string_view k_bridge_handler = "ombri";

// Defines `window.__OMBRI__` = { invoke(name, args) -> Promise, listen(name, handler) ->
// unlisten }. A call is posted as the JSON text {id, cmd, args} (or {id, cmd, bytes} for a
// byte payload); the shell answers with __OMBRI__.__reply(id, ok, value) and delivers events
// with __OMBRI__.__emit(name, payload).
extern const std::string_view k_bridge_script;

}  // namespace ombri::platform::desktop
