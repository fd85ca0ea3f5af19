/*
 * Derives renewal dates from a certificate's issue and expiry times. From them it decides whether
 * the renewal check renews a row and whether an expiry reminder waits.
 */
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
    // Example: issued day 0 and expiring day 90 gives max(day 60, day 30) = day 60. A 30-day
    // certificate gives max(day 0, day 10) = day 10.
    return std::max(before_end, after_first_third);
}

bool due_at_issue(SystemTime issued_at, SystemTime expires_at)
{
    return renewal_date(issued_at, expires_at) < issued_at + k_cool_down;
}

bool renewal_due(const CertificateRecord& record, SystemTime now)
{
    // Compares texts, so the order holds for an expires_at written in the cutoff's RFC 3339 UTC
    // form.
    if (record.status != CertificateStatus::Issued || !(record.expires_at < due_cutoff_text(now)))
        return false;
    const auto issued = parse_rfc3339(record.issued_at);
    const auto expires = parse_rfc3339(record.expires_at);
    // Dates that do not parse leave the text test alone to decide.
    if (!issued || !expires)
        return true;
    return now > renewal_date(*issued, *expires) && !due_at_issue(*issued, *expires);
}

bool is_manual_dns(const CertificateRecord& record)
{
    return record.challenge_type == "dns01" && !record.provider_id;
}

bool expiry_reminder_waits(const CertificateRecord& record, bool auto_renew, SystemTime now)
{
    constexpr std::chrono::seconds k_longest_reminder_span{2'678'400};
    if (!auto_renew || is_manual_dns(record))
        return false;
    const auto issued = parse_rfc3339(record.issued_at);
    const auto expires = parse_rfc3339(record.expires_at);
    if (!issued || !expires || *expires - *issued >= k_longest_reminder_span || due_at_issue(*issued, *expires))
        return false;
    const SystemTime renew_at = renewal_date(*issued, *expires);
    // Example: a certificate issued day 0 and expiring day 6 renews at day 2, so its reminder
    // waits until day 4.
    return now < renew_at + (*expires - renew_at) / 2;
}

}  // namespace ombri
