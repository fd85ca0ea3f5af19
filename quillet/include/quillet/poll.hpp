// The pace of a poll: how long to wait between two reads of a resource that the authority is
// still working on (an authorization being validated, an order being issued). The first read is
// made at once; the pauses start short, since a local or quick authority decides within a
// fraction of a second, and double up to the caller's interval, which stays the upper bound.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "quillet/req.hpp"

namespace quillet {

// The shortest pause between two reads of the same resource.
inline constexpr std::chrono::milliseconds kFirstPollPause{100};
// The moment an authority takes to record a decision it has all it needs for: the judgement of
// an answer it has just read, a certificate it has just started to sign. A read sooner than that
// finds the resource undecided and then waits a whole pause.
inline constexpr std::chrono::milliseconds kDecisionAllowance{10};
// The error of a poll whose pacing asked it to end before the resource was decided.
inline constexpr std::string_view kPollStopped = "Polling stopped";

// 100 ms, 200 ms, 400 ms, ... up to `cap`. A Retry-After wish of the authority lengthens a
// pause, within the same cap; the doubling goes on underneath.
class PollBackoff {
public:
    explicit PollBackoff(std::chrono::milliseconds cap);

    std::chrono::milliseconds next(std::optional<std::chrono::milliseconds> retry_after = std::nullopt);

private:
    std::chrono::milliseconds m_cap;
    std::chrono::milliseconds m_step;
};

// The wait that a Retry-After value asks for, measured from `now`: delta-seconds, or an
// HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime). A date in the past gives
// zero; an unreadable value gives nothing. Values far beyond any pause saturate instead of
// overflowing.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

// Clocks and sleep of a poll; tests replace them so that no test waits.
struct PollPacing {
    // Monotonic time, against which the poll's time-out runs.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Wall-clock time, against which an HTTP-date is read.
    std::function<std::chrono::system_clock::time_point()> wall_now;
    // Waits for the pause; false ends the poll at once with kPollStopped.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

// The real clocks. The sleep asks `stop` (when given) every 50 ms and ends early once it says so.
PollPacing real_pacing(std::function<bool()> stop = {});

// The wait that the answer's Retry-After header asks for, read against the pacing's wall clock;
// nothing when it has none or an unreadable one.
std::optional<std::chrono::milliseconds> retry_after_of(const HttpResponse& answer, const PollPacing& pacing);

// The wait that the Retry-After of the answer an error stands for asks for.
std::optional<std::chrono::milliseconds> retry_after_of(const Error& error, const PollPacing& pacing);

// Whether the authority answered a request as busy or broken for the moment (a 5xx status),
// which it may answer otherwise when asked again (RFC 8555 section 6.6).
bool is_server_busy(const Error& error);

// After a read of a poll that failed: when the authority's answer may read otherwise later
// (`read_again`, by default is_server_busy) and `deadline` has not passed, waits the next pause
// of `backoff` (longer when the answer's Retry-After asks so, within the same cap) and gives
// nothing: the caller reads again. Otherwise the error the poll ends with: `error` itself, or
// kPollStopped when the pacing gave up the pause.
std::optional<Error> pause_after_failed_read(Error error, PollBackoff& backoff, const PollPacing& pacing,
                                             std::chrono::steady_clock::time_point deadline,
                                             bool (*read_again)(const Error&) = is_server_busy);

}  // namespace quillet
