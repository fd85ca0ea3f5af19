// Time texts: RFC 3339 in UTC as the program writes them, and the local clock time of log lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ombri {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T04:07:15+00:00"; a fraction only when it is not zero, with 3, 6 or 9 digits.
std::string format_rfc3339_utc(SystemTime t);
// The same form in the local time zone with its offset: "2026-12-15T12:07:15+08:00".
std::string format_rfc3339_local(SystemTime t);
// Accepts "T" or "t" or a blank between date and time, any fraction, "Z"/"z" or a numeric offset.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// "HH:MM:SS" in the local time zone.
std::string format_local_hms(SystemTime t);
// "YYYYMMDD-HHMMSS" in the local time zone, for names of safety copies and packages.
std::string format_local_compact(SystemTime t);

}  // namespace ombri
