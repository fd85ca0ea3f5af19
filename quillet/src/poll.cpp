/*
 * Works out how long a polling loop pauses between reads. PollBackoff doubles a step up to a cap,
 * and a server's Retry-After can lengthen the pause. parse_retry_after reads that header either as
 * whole seconds or as an HTTP date in one of three layouts, turning a date into the time left on
 * the wall clock. pause_after_failed_read combines these with a PollPacing and a deadline to
 * decide whether a failed read is tried again, and sleeps before it.
 */
#include "quillet/poll.hpp"
#include "common/waits.hpp"

#include <algorithm>
#include <array>
#include <thread>

namespace quillet {
namespace {

using std::chrono::milliseconds;

// Far beyond any pause a caller allows; what a larger Retry-After is read as.
constexpr std::int64_t kMaxRetryAfterSeconds = 1'000'000'000;
// How often the real sleep asks whether to stop.
constexpr milliseconds kStopCheckSlice{50};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader over the text of a date that takes its parts from the front, each exactly.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool done() const { return m_text.empty(); }

    bool literal(std::string_view expected)
    {
        if (!m_text.starts_with(expected))
            return false;
        m_text.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` decimal digits.
    bool digits(std::size_t count, int& out)
    {
        // If this fails, nothing is consumed, though out may already hold a partial value; callers
        // then drop the whole parse.
        if (m_text.size() < count)
            return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[i];
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        m_text.remove_prefix(count);
        return true;
    }

    template <std::size_t N>
    bool one_of(const std::array<std::string_view, N>& names, int* index = nullptr)
    {
        for (std::size_t i = 0; i < N; ++i) {
            // literal consumes only on a match, so each failed name leaves the cursor in place for
            // the next one. The index is the position in the array, so "Nov" in kMonths gives 10.
            if (literal(names[i])) {
                if (index)
                    *index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

private:
    std::string_view m_text;
};

struct DateParts {
    int year = 0;
    int month = 0;  // 0 to 11
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool time_of_day(Cursor& in, DateParts& parts)
{
    return in.digits(2, parts.hour) && in.literal(":") && in.digits(2, parts.minute) && in.literal(":") &&
           in.digits(2, parts.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, DateParts& parts)
{
    Cursor in(text);
    return in.one_of(kShortDays) && in.literal(", ") && in.digits(2, parts.day) && in.literal(" ") &&
           in.one_of(kMonths, &parts.month) && in.literal(" ") && in.digits(4, parts.year) && in.literal(" ") &&
           time_of_day(in, parts) && in.literal(" GMT") && in.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead of `now_year` is
// in the century before.
bool rfc850_date(std::string_view text, int now_year, DateParts& parts)
{
    Cursor in(text);
    int short_year = 0;
    if (!(in.one_of(kLongDays) && in.literal(", ") && in.digits(2, parts.day) && in.literal("-") &&
          in.one_of(kMonths, &parts.month) && in.literal("-") && in.digits(2, short_year) && in.literal(" ") &&
          time_of_day(in, parts) && in.literal(" GMT") && in.done()))
        return false;
    // Example: with now_year 2024, "94" gives 2000 + 94 = 2094, which is more than 2074, so the
    // year becomes 1994; "30" stays 2030.
    parts.year = now_year / 100 * 100 + short_year;
    if (parts.year > now_year + 50)
        parts.year -= 100;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(std::string_view text, DateParts& parts)
{
    Cursor in(text);
    if (!(in.one_of(kShortDays) && in.literal(" ") && in.one_of(kMonths, &parts.month) && in.literal(" ")))
        return false;
    // After the month comes either two digits for the day, or an extra space and one digit as in
    // "Nov  6"; whether a space follows decides which.
    if (!(in.literal(" ") ? in.digits(1, parts.day) : in.digits(2, parts.day)))
        return false;
    return in.literal(" ") && time_of_day(in, parts) && in.literal(" ") && in.digits(4, parts.year) && in.done();
}

// In seconds: the system clock's nanoseconds end in 2262, and a date may say 9999.
std::optional<std::chrono::sys_seconds> http_date(std::string_view text, std::chrono::system_clock::time_point now)
{
    const int now_year =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    DateParts parts;
    // Each layout starts again from the front of the text. A failed layout may leave values in
    // parts, but each layout writes all six fields when it succeeds.
    if (!imf_fixdate(text, parts) && !rfc850_date(text, now_year, parts) && !asctime_date(text, parts))
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(parts.year),
                                           std::chrono::month(static_cast<unsigned>(parts.month + 1)),
                                           std::chrono::day(static_cast<unsigned>(parts.day))};
    // A leap second reads as the second before it.
    if (!date.ok() || parts.hour > 23 || parts.minute > 59 || parts.second > 60)
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(parts.hour) + std::chrono::minutes(parts.minute) +
           std::chrono::seconds(std::min(parts.second, 59));
}

std::optional<milliseconds> delta_seconds(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The value saturates, so seconds * 10 + 9 stays far inside int64 however many digits
        // follow; "99999999999" yields the cap.
        seconds = std::min(seconds * 10 + (c - '0'), kMaxRetryAfterSeconds);
    }
    // Empty text, or any sign, space or dot, fails here, so "1.5" or "-1" falls through to the
    // date parse.
    return std::chrono::seconds(seconds);
}

std::string_view trim_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

PollBackoff::PollBackoff(milliseconds cap) : m_cap(cap), m_step(std::min(kFirstPollPause, cap)) {}

milliseconds PollBackoff::next(std::optional<milliseconds> retry_after)
{
    // Retry-After can lengthen a pause but never shorten it, and the cap bounds both. Example with
    // step 2 s and cap 10 s: no wish gives 2 s, a 5 s wish gives 5 s, a 60 s wish gives 10 s.
    const milliseconds pause = std::min(m_cap, std::max(m_step, retry_after.value_or(milliseconds(0))));
    // The step doubles on every call whatever the wish, so with a 1 s first step and a 10 s cap
    // the pauses run 1, 2, 4, 8, 10, 10 s.
    m_step = std::min(m_cap, m_step * 2);
    return pause;
}

std::optional<milliseconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now)
{
    value = trim_blanks(value);
    if (auto delta = delta_seconds(value))
        return delta;
    auto at = http_date(value, now);
    if (!at)
        return std::nullopt;
    const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
    // The wait is measured from the current instant, not from the whole second. Example: at now =
    // 10.300 s and a date of 15 s, 5000 ms minus a rounded-up 300 ms gives 4700 ms.
    const milliseconds ahead = std::chrono::duration_cast<milliseconds>(*at - now_seconds) -
                               std::chrono::ceil<milliseconds>(now - now_seconds);
    // A date already past gives a zero pause.
    return std::max(ahead, milliseconds(0));
}

PollPacing real_pacing(std::function<bool()> stop)
{
    PollPacing pacing;
    pacing.now = [] { return std::chrono::steady_clock::now(); };
    pacing.wall_now = [] { return std::chrono::system_clock::now(); };
    // The sleep returns true once the full pause has passed and false as soon as stop answers
    // true. stop is asked before every slice, so even a zero pause checks it once; an empty stop
    // is never called.
    pacing.sleep = [stop = std::move(stop)](milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (true) {
            if (stop && stop())
                return false;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                return true;
            ombri::sleep_for(std::min<std::chrono::steady_clock::duration>(kStopCheckSlice, until - now));
        }
    };
    return pacing;
}

std::optional<milliseconds> retry_after_of(const Error& error, const PollPacing& pacing)
{
    if (!error.retry_after())
        return std::nullopt;
    return parse_retry_after(*error.retry_after(), pacing.wall_now());
}

bool is_server_busy(const Error& error)
{
    return error.status() >= 500 && error.status() <= 599;
}

std::optional<Error> pause_after_failed_read(Error error, PollBackoff& backoff, const PollPacing& pacing,
                                             std::chrono::steady_clock::time_point deadline,
                                             bool (*read_again)(const Error&))
{
    // Returns the error itself when read_again declines it or the deadline has passed; nullopt
    // tells the caller to read again.
    if (!read_again(error) || pacing.now() >= deadline)
        return error;
    const auto wish = retry_after_of(error, pacing);
    // Rounded up so that less than a millisecond left still yields a 1 ms pause instead of zero.
    const auto left = std::chrono::ceil<milliseconds>(deadline - pacing.now());
    // backoff.next runs only when a pause is taken, so the step doubles once per retried read. A
    // stop during the pause becomes an error carrying kPollStopped.
    if (!pacing.sleep(std::min(backoff.next(wish), left)))
        return Error(std::string(kPollStopped));
    return std::nullopt;
}

std::optional<milliseconds> retry_after_of(const HttpResponse& answer, const PollPacing& pacing)
{
    // readable_header drops a value containing control or non-ASCII bytes, so such a Retry-After
    // counts as absent.
    auto value = readable_header(answer, "retry-after");
    if (!value)
        return std::nullopt;
    return parse_retry_after(*value, pacing.wall_now());
}

}  // namespace quillet
