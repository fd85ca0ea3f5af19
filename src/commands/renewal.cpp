#include "commands/renewal.hpp"

#include <mutex>

#include "backup/job_gate.hpp"
#include "cert/files.hpp"
#include "common/main_thread.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "storage/renewal_policy.hpp"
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

RenewalResult outcome(const CertificateRecord& record, RenewalOutcome kind, std::string message)
{
    return RenewalResult{record.id, record.domain, kind, std::move(message)};
}

// The row as it is now, when it is still the issued, due certificate that was listed.
enum class Reread { act, busy, skip };

Reread reread_due_row(Database& db, AppState& state, const CertificateRecord& listed, SystemTime now,
                      CertificateRecord& fresh, std::string& error)
{
    auto found = get_certificate_record(db, listed.id);
    if (!found) {
        error = found.error().text();
        return Reread::act;
    }
    if (!*found) {
        log_info("renewal check: certificate {} ({}) was deleted since it was listed", listed.id, listed.domain);
        return Reread::skip;
    }
    fresh = std::move(**found);
    if (fresh.domain != listed.domain || fresh.directory != listed.directory) {
        log_info("renewal check: certificate {} was replaced since it was listed", listed.id);
        return Reread::skip;
    }
    if (running_job_of(state, fresh) != CertificateJob::none)
        return Reread::busy;
    if (!renewal_due(fresh, now))
        return Reread::skip;
    return Reread::act;
}

std::optional<RenewalResult> renew_due_certificate(AppState& state, const IssueServices& services,
                                                   const CertificateRecord& listed, SystemTime now,
                                                   const std::shared_ptr<RenewalPassNotices>& notices)
{
    if (is_manual_dns(listed))
        return outcome(listed, RenewalOutcome::manual_dns, std::string(k_manual_dns_outcome));

    IssueRequest req;
    CertificateRecord record;
    {
        auto db = state.db()->lock();
        std::string error;
        switch (reread_due_row(*db, state, listed, now, record, error)) {
        case Reread::skip:
            return std::nullopt;
        case Reread::busy:
            return outcome(listed, RenewalOutcome::busy, std::string(k_busy_outcome));
        case Reread::act:
            break;
        }
        if (!error.empty())
            return outcome(listed, RenewalOutcome::failed, std::move(error));
        if (is_manual_dns(record))
            return outcome(record, RenewalOutcome::manual_dns, std::string(k_manual_dns_outcome));
        if (!record.alt_names_readable) {
            (void)set_certificate_status(*db, record.id, CertificateStatus::Issued,
                                         std::string(k_unreadable_alt_names));
            return outcome(record, RenewalOutcome::failed, std::string(k_unreadable_alt_names));
        }
        req = renewal_request(*db, record, false);
        // The last error stays until the renewal has run: one dropped before its turn never ran.
        auto marked = change_certificate_status(*db, record.id, CertificateStatus::Issued, CertificateStatus::Renewing,
                                                record.last_error);
        if (!marked)
            return outcome(record, RenewalOutcome::failed, marked.error().text());
        if (!*marked)
            return outcome(record, RenewalOutcome::busy, std::string(k_busy_outcome));
    }
    reach_cert_step(CertStep::renewal_marked);

    // The check's jobs take turns, so that a pass over many due certificates does not send all
    // their orders to the authority at once.
    auto started = start_renewal(state, services, std::move(req), record.id, CheckedRenewal{notices, record.last_error});
    if (started)
        return outcome(record, RenewalOutcome::started, std::string(k_started_outcome));
    {
        auto db = state.db()->lock();
        (void)undo_renewal_mark(*db, state.owed_put_backs().get(), record, started.error());
    }
    // Another renewal of this certificate or a job for its name runs, or a backup holds jobs
    // off: nothing failed.
    switch (started.error().kind) {
    case StartRefusal::renewal_running:
        return outcome(record, RenewalOutcome::busy, std::string(k_busy_outcome));
    case StartRefusal::backup_running:
        return outcome(record, RenewalOutcome::busy, std::string(k_backup_busy_outcome));
    case StartRefusal::name_running:
        return outcome(record, RenewalOutcome::busy, started.error().error.message());
    case StartRefusal::failure:
    case StartRefusal::cool_down:
        break;
    }
    return outcome(record, RenewalOutcome::failed, started.error().error.message());
}

}  // namespace

DbResult<bool> undo_renewal_mark(Database& db, OwedPutBacks* owed, const CertificateRecord& record,
                                 const RefusedStart& refusal)
{
    const bool failed = refusal.kind == StartRefusal::failure || refusal.kind == StartRefusal::name_running;
    const std::optional<std::string> last_error =
        failed ? std::optional<std::string>(refusal.error.message()) : record.last_error;
    auto undone = change_certificate_status(db, record.id, CertificateStatus::Renewing, record.status, last_error);
    if (!undone)
        owe_put_back(owed, record.id, OwedPutBack{record.status, last_error}, undone.error());
    return undone;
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
                                                  SystemTime now, std::shared_ptr<RenewalPassNotices> notices)
{
    if (!notices)
        notices = std::make_shared<RenewalPassNotices>(&services.app, state.db());
    // The lock is held for a whole check, a scheduled pass's included.
    expect_off_main_thread("a wait for the renewal check's lock");
    std::lock_guard whole_check(g_check_mutex);
    bool auto_renew = true;
    {
        auto db = state.db()->lock();
        settle_put_backs(state, *db);
        auto_renew = get_setting_switch(*db, "auto_renew");
    }
    if (!force && !auto_renew)
        return std::vector<RenewalResult>();
    // No due row is marked while an import is left half done: the whole check is refused.
    OMBRI_TRY(settle_unfinished_import(state, k_job_action));

    std::vector<CertificateRecord> due;
    {
        auto db = state.db()->lock();
        auto listed = list_due_certificates(*db, now);
        if (!listed)
            return unexpected(BackendError::from_db(listed.error().text()));
        due = std::move(*listed);
    }
    std::erase_if(due, [now](const CertificateRecord& record) { return !renewal_due(record, now); });
    log_info("renewal check: {} cert(s) due", due.size());

    std::vector<RenewalResult> results;
    results.reserve(due.size());
    for (const auto& record : due) {
        if (auto result = renew_due_certificate(state, services, record, now, notices))
            results.push_back(std::move(*result));
    }

    {
        auto db = state.db()->lock();
        (void)put_setting_value(*db, "last_check_at", format_rfc3339_utc(now));
    }
    return results;
}

}  // namespace ombri
