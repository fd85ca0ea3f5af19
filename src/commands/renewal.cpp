#include "commands/renewal.hpp"

#include <mutex>

#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

// Held for a whole check. Without it two checks (a scheduled pass and the tray's item) could
// both find a certificate issued and due; start_issue would refuse the second job, and that
// refusal would then overwrite the status and the error of the renewal that runs.
std::mutex g_check_mutex;

bool has_text(const std::optional<std::string>& text)
{
    return text && !(utf8::is_valid(*text) && utf8::trim_white_space(*text).empty());
}

RenewalResult outcome(const CertificateRecord& record, bool ok, std::string message)
{
    return RenewalResult{record.id, record.domain, ok, std::move(message)};
}

bool renewal_job_active(AppState& state, std::int64_t cert_id)
{
    auto jobs = state.jobs()->lock();
    for (const auto& [id, status] : *jobs)
        if (status.cert_id == cert_id && is_active(status.state))
            return true;
    return false;
}

RenewalResult renew_due_certificate(AppState& state, const IssueServices& services, const CertificateRecord& record)
{
    if (is_manual_dns(record))
        return outcome(record, true, std::string(k_manual_dns_outcome));
    if (renewal_job_active(state, record.id))
        return outcome(record, false, std::string(k_busy_outcome));
    if (!record.alt_names_readable) {
        auto db = state.db()->lock();
        (void)set_certificate_status(*db, record.id, CertificateStatus::Issued, std::string(k_unreadable_alt_names));
        return outcome(record, false, std::string(k_unreadable_alt_names));
    }

    IssueRequest req;
    {
        auto db = state.db()->lock();
        req = renewal_request(*db, record, false);
        if (auto marked = set_certificate_status(*db, record.id, CertificateStatus::Renewing, std::nullopt); !marked)
            return outcome(record, false, marked.error().text());
    }

    auto started = start_issue(state, services, std::move(req), record.id);
    if (started)
        return outcome(record, true, std::string(k_started_outcome));
    {
        auto db = state.db()->lock();
        (void)set_certificate_status(*db, record.id, CertificateStatus::Issued, started.error().message());
    }
    return outcome(record, false, started.error().message());
}

}  // namespace

json::Json to_json(const RenewalResult& result)
{
    json::Json out = json::Json::object();
    out["cert_id"] = result.cert_id;
    out["domain"] = result.domain;
    out["ok"] = result.ok;
    out["message"] = result.message;
    return out;
}

bool is_manual_dns(const CertificateRecord& record)
{
    return record.challenge_type == "dns01" && !record.provider_id;
}

IssueRequest renewal_request(Database& db, const CertificateRecord& record, bool dns_manual)
{
    IssueRequest req;
    req.domain = record.domain;
    req.alt_names = record.alt_names;
    req.challenge_type = record.challenge_type;
    req.provider_id = dns_manual ? std::nullopt : record.provider_id;
    req.dns_manual = dns_manual;
    req.directory = record.directory;
    if (has_text(record.contact_email)) {
        req.contact_email = *record.contact_email;
    } else {
        auto stored = get_setting_value(db, "contact_email");
        req.contact_email = stored && *stored ? **stored : std::string();
    }
    return req;
}

Result<std::vector<RenewalResult>> check_renewals(AppState& state, bool force, const IssueServices& services,
                                                  SystemTime now)
{
    std::lock_guard whole_check(g_check_mutex);
    bool auto_renew = true;
    {
        auto db = state.db()->lock();
        auto_renew = get_setting_bool(*db, "auto_renew", true);
    }
    if (!force && !auto_renew)
        return std::vector<RenewalResult>();

    std::vector<CertificateRecord> due;
    {
        auto db = state.db()->lock();
        auto listed = list_due_certificates(*db, now);
        if (!listed)
            return unexpected(BackendError::from_db(listed.error().text()));
        due = std::move(*listed);
    }
    log_info("renewal check: {} cert(s) due", due.size());

    std::vector<RenewalResult> results;
    results.reserve(due.size());
    for (const auto& record : due)
        results.push_back(renew_due_certificate(state, services, record));

    {
        auto db = state.db()->lock();
        (void)put_setting_value(*db, "last_check_at", format_rfc3339_utc(now));
    }
    return results;
}

}  // namespace ombri
