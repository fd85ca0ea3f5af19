// Where back-end events (`<area>://<name>` with a JSON payload) go: the window's page, or the
// headless driver's output. Any thread may emit.
#pragma once

#include "layer/foundation.hpp"

#include <array>
#include <string_view>

#include "common/json.hpp"

namespace ombri::platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const json::Json& payload) = 0;
};

}  // namespace ombri::platform

namespace ombri {

// The names of the events the back end sends, each written here once; the page listens by them.
inline constexpr std::string_view k_job_progress_event = "acme://job-progress";
inline constexpr std::string_view k_txt_needed_event = "acme://txt-needed";
inline constexpr std::string_view k_job_finished_event = "acme://job-finished";
inline constexpr std::string_view k_certs_changed_event = "certs://changed";
inline constexpr std::string_view k_update_progress_event = "update://progress";
inline constexpr std::string_view k_renewal_check_done_event = "renewal://check-done";
inline constexpr std::string_view k_renewal_failed_event = "renewal://failed";
inline constexpr std::string_view k_renewal_renewed_event = "renewal://renewed";
inline constexpr std::string_view k_renewal_expiring_event = "renewal://expiring";
inline constexpr std::string_view k_window_shown_event = "window://shown";

// Every event above, for the page's contract (frontend/src/api/contract.json) written from it.
inline constexpr std::array k_page_events = {
    k_job_progress_event,     k_txt_needed_event,        k_job_finished_event,      k_certs_changed_event,
    k_update_progress_event,  k_renewal_check_done_event, k_renewal_failed_event,   k_renewal_renewed_event,
    k_renewal_expiring_event, k_window_shown_event,
};

}  // namespace ombri
