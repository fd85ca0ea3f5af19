// At the start, the orders an earlier run kept valid without storing their certificate (a quit,
// a kill, a download that did not come in time) are finished by jobs of their own: a renewal of
// the certificate they renew, or the first issue they were. The jobs find the kept order and
// download its certificate instead of making a new one.
#pragma once

#include "layer/application.hpp"

#include <memory>

#include "commands/issue.hpp"
#include "platform/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ombri {

// On the calling thread: removes the kept keys no order names any more, forgets the orders past
// their expiry (with a log line) and starts a job for each other one.
void finish_kept_orders(AppState& state, const IssueServices& services);

// The same as a task of `runtime`: the start never waits for the vault, the store or the
// authority on their account.
void finish_kept_orders_in_background(std::shared_ptr<AppState> state, platform::EventSink& app, Runtime& runtime);

}  // namespace ombri
