// Time texts: RFC 3339 in UTC as the program writes them, and the local clock time of log lines.
#pragma once

#include "layer/foundation.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombri {

// Microseconds rather than the system clock's nanoseconds: a 64-bit count of nanoseconds ends in
// 2262, and certificates carry dates up to 9999-12-31 (the "no expiry" value). Never compare with
// a raw `system_clock::now()`: the common type would be nanoseconds again.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The current time as a SystemTime.
SystemTime system_now();
// A time_t (e.g. from a certificate) as a SystemTime; years outside 0000-9999 are refused.
std::optional<SystemTime> from_unix_seconds(std::int64_t seconds);
// The whole seconds since 1970 of `t` (rounded down), without passing through the system clock's
// nanoseconds, so that 9999-12-31 compares with a certificate's time_t.
std::int64_t unix_seconds(SystemTime t);

// "2026-12-15T04:07:15+00:00"; a fraction only when it is not zero, with 3 or 6 digits.
std::string format_rfc3339_utc(SystemTime t);
// The same form in the local time zone with its offset: "2026-12-15T12:07:15+08:00".
std::string format_rfc3339_local(SystemTime t);
// Accepts "T" or "t" or a blank between date and time, any fraction (read to the microsecond),
// "Z"/"z" or a numeric offset. A time whose UTC year falls outside 0000-9999 is refused.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// "HH:MM:SS" in the local time zone.
std::string format_local_hms(SystemTime t);
// "YYYYMMDD-HHMMSS" in the local time zone, for names of safety copies and packages.
std::string format_local_compact(SystemTime t);

}  // namespace ombri
