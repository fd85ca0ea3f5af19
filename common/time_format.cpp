/*
 * Converts SystemTime to and from RFC 3339 text in UTC or the local zone, and to short local clock
 * stamps. Parsing moves one position through the text with read_digits and expect, then checks the
 * fields and the 0000-9999 range on whole seconds before the fraction is added. Local offsets come
 * from localtime_r's tm_gmtoff.
 */
#include "common/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace ombri {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at pos and advances pos; on a short text or a non-digit it returns
// false and leaves pos and out unchanged. E.g. "2026" with count 4 gives 2026.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out)
{
    if (pos + count > text.size())
        return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

std::tm local_tm(SystemTime t)
{
    // Rounds down to whole seconds, so 1.5 s before the epoch becomes -2 and not -1.
    const auto tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// What RFC 3339 can write with four year digits.
constexpr sys_seconds k_earliest = sys_days{year{0} / 1 / 1};
constexpr sys_seconds k_latest = sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59};

}  // namespace

SystemTime system_now()
{
    return floor<microseconds>(system_clock::now());
}

std::optional<SystemTime> from_unix_seconds(std::int64_t value)
{
    // The bounds are the Unix seconds of 0000-01-01T00:00:00 and 9999-12-31T23:59:59, both
    // included.
    if (value < k_earliest.time_since_epoch().count() || value > k_latest.time_since_epoch().count())
        return std::nullopt;
    return SystemTime{seconds{value}};
}

std::int64_t unix_seconds(SystemTime t)
{
    return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

namespace {

// The wall-clock reading of `t` at `offset` east of UTC, followed by that offset.
std::string format_rfc3339_at_offset(SystemTime t, seconds offset)
{
    // Shifting by the offset first turns the UTC instant into the wall reading, whose date and
    // time are then split off; e.g. an offset of 28800 s turns 04:07:15 UTC into 12:07:15.
    const SystemTime wall = t + offset;
    auto day_point = floor<days>(wall);
    year_month_day ymd{day_point};
    hh_mm_ss hms{floor<microseconds>(wall - day_point)};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out = buf;
    long long micros = hms.subseconds().count();
    if (micros != 0) {
        // Whole milliseconds print three digits, e.g. 250000 µs as ".250"; otherwise all six, e.g.
        // ".250001".
        if (micros % 1'000 == 0)
            std::snprintf(buf, sizeof buf, ".%03lld", micros / 1'000);
        else
            std::snprintf(buf, sizeof buf, ".%06lld", micros);
        out += buf;
    }
    // The offset is written to the minute: e.g. -19800 s gives -330 minutes, a magnitude of 330
    // and "-05:30".
    const long long minutes_east = offset.count() / 60;
    const long long magnitude = minutes_east < 0 ? -minutes_east : minutes_east;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", minutes_east < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out += buf;
    return out;
}

}  // namespace

std::string format_rfc3339_utc(SystemTime t)
{
    return format_rfc3339_at_offset(t, seconds{0});
}

std::string format_rfc3339_local(SystemTime t)
{
    return format_rfc3339_at_offset(t, seconds{local_tm(t).tm_gmtoff});
}

std::optional<SystemTime> parse_rfc3339(std::string_view text)
{
    std::size_t pos = 0;
    int y, mo, d, h, mi, s;
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !read_digits(text, pos, 2, s))
        return std::nullopt;
    long long micros = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the sixth are read but dropped, so the fraction is cut to the
            // microsecond; fewer than six are scaled up below, e.g. ".5" becomes 500000.
            if (digits < 6)
                micros = micros * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        for (std::size_t i = digits; i < 6; ++i)
            micros *= 10;
    }
    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        // The offset's hours and minutes are checked here; the date and time fields are checked
        // once the whole text has been read.
        if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() refuses dates such as 2025-02-30; a second of 60 is let through and rolls into the
    // next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    // Whole seconds first (no overflow for any four-digit year), then the range, then the fraction.
    const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offset_minutes};
    // The range is checked in UTC after the offset is taken away, so 0000-01-01T00:30:00+01:00 is
    // refused.
    if (whole < k_earliest || whole > k_latest)
        return std::nullopt;
    return SystemTime{whole} + microseconds{micros};
}

std::string format_local_hms(SystemTime t)
{
    std::tm tm = local_tm(t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string format_local_compact(SystemTime t)
{
    std::tm tm = local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace ombri
