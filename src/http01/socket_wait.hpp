// The waits on a non-blocking socket that the challenge responder and the self-check share:
// each ends at its time limit, and the self-check's also as soon as its cancel check says so.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace ombri::http01 {

using Clock = std::chrono::steady_clock;

// How often a wait with a cancel check looks at it.
inline constexpr auto k_cancel_slice = std::chrono::milliseconds(50);

enum class Wait { Ready, TimedOut, Canceled, Failed };

// Waits until `fd` is ready for `events`, `until` has passed or `canceled` says so; Failed
// leaves the poll's error in errno.
Wait wait_for(int fd, short events, Clock::time_point until, const std::function<bool()>& canceled = {});

// 0 on success, else the errno of the failed send (ETIMEDOUT or ECANCELED for a wait that
// ended).
int send_all(int fd, std::string_view data, Clock::time_point until, const std::function<bool()>& canceled = {});

}  // namespace ombri::http01
