#include "storage/renewal_policy.hpp"

#include <algorithm>
#include <chrono>

#include "storage/logs.hpp"

namespace ombri {

namespace {

constexpr std::int64_t k_due_window_seconds = 2'592'000;

}  // namespace

std::string due_cutoff_text(SystemTime now)
{
    return format_rfc3339_utc(now + std::chrono::seconds(k_due_window_seconds));
}

SystemTime renewal_date(SystemTime issued_at, SystemTime expires_at)
{
    const SystemTime before_end = expires_at - std::chrono::seconds(k_due_window_seconds);
    const SystemTime after_first_third = issued_at + (expires_at - issued_at) / 3;
    return std::max(before_end, after_first_third);
}

bool due_at_issue(SystemTime issued_at, SystemTime expires_at)
{
    return renewal_date(issued_at, expires_at) < issued_at + k_cool_down;
}

bool renewal_due(const CertificateRecord& record, SystemTime now)
{
    if (record.status != CertificateStatus::Issued || !(record.expires_at < due_cutoff_text(now)))
        return false;
    const auto issued = parse_rfc3339(record.issued_at);
    const auto expires = parse_rfc3339(record.expires_at);
    if (!issued || !expires)
        return true;
    return now > renewal_date(*issued, *expires) && !due_at_issue(*issued, *expires);
}

}  // namespace ombri
