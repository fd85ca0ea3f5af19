// When a certificate is due for renewal.
#pragma once

#include "layer/foundation.hpp"

#include <string>

#include "common/time_format.hpp"
#include "storage/certificates.hpp"

namespace ombri {

// The text that a due certificate's expiry sorts before: now + 30 days in RFC 3339 (UTC, +00:00).
std::string due_cutoff_text(SystemTime now);
// When a certificate issued at `issued_at` that ends at `expires_at` is renewed: 30 days before
// its end, but never within the first third of its lifetime, so that a certificate shorter than
// 90 days is not renewed again at every check.
SystemTime renewal_date(SystemTime issued_at, SystemTime expires_at);
// Whether such a certificate is as good as due the moment it is stored: its renewal_date comes
// sooner after its issue than a name may be asked for again after a failure (the cool-down).
// Renewing it would only bring another like it, again and again, so the renewal check leaves
// it to the user.
bool due_at_issue(SystemTime issued_at, SystemTime expires_at);
// Whether the renewal check renews the row at `now`: issued, its expiry sorting before
// due_cutoff_text(now) and, when its issued_at and expires_at read as RFC 3339, `now` past their
// renewal_date and the certificate not due_at_issue. The stored renew_after is what the user is shown of the same date.
bool renewal_due(const CertificateRecord& record, SystemTime now);
// Whether the renewal check leaves the row to the user: a DNS-01 certificate with no provider,
// whose TXT records only the user can write.
bool is_manual_dns(const CertificateRecord& record);
// Whether an expiry reminder of the row waits at `now`: a certificate that lives less than the
// reminders' longest span (31 days) would else be reminded of at every issue, hours or days
// before the renewal that replaces it is even due. While automatic renewal (`auto_renew`) renews
// it, it is reminded of only once that renewal is overdue: half the time from its renewal_date
// to its end gone. A row the check leaves to the user, or that does not read, waits for nothing.
bool expiry_reminder_waits(const CertificateRecord& record, bool auto_renew, SystemTime now);

}  // namespace ombri
