#include "commands/certificates.hpp"

#include "backup/job_gate.hpp"
#include "cert/files.hpp"
#include "acme/domain.hpp"
#include "commands/renewal.hpp"
#include "common/try.hpp"
#include "logs/logger.hpp"
#include "state/waiting_renewals.hpp"

namespace ombri {
namespace {

// The OS text of the failure goes into the line, as the detail of the error carries it.
void log_files_not_removed(const std::string& domain, const BackendError& error)
{
    log_error("failed to remove cert files for {}: {}", domain, error.detail().value_or(error.message()));
}

// The page shows the detail beside the code's own text, which speaks of other things.
BackendError refused_while_running(CertificateJob job)
{
    const std::string text(job == CertificateJob::renewal ? k_delete_while_renewing : k_delete_while_issuing);
    return BackendError(ErrorCode::DuplicateCert, text).with_detail(text);
}

// A folder that keeps its name (a mount point, an immutable folder, a parent without write
// access, a link of the user's that stands for it) loses the program's own files in place, where
// it was checked, before the row goes: a kill in between then leaves a row without files, which a
// second delete removes, never a key that no row owns. When they cannot be removed either, the
// delete is refused and the row stays.
Result<void> remove_files_in_place(const CertificateRecord& record, const CertDirNotSetAside& not_set_aside)
{
    const BackendError& why = not_set_aside.error;
    log_warn("the folder of {} cannot be set aside ({}); its own files are removed in place", record.domain,
             why.detail().value_or(why.message()));
    auto removed = remove_own_cert_files(*not_set_aside.in_place);
    if (!removed) {
        log_files_not_removed(record.domain, removed.error());
        return unexpected(BackendError(ErrorCode::CertWrite, std::string(k_delete_files_not_removed))
                              .with_detail(removed.error().detail().value_or(removed.error().message())));
    }
    return {};
}

// The row of `id` as every command reads it, under the database lock the caller holds: the
// renewals put back meanwhile are settled first, so that the row says what they left.
Result<std::optional<CertificateRecord>> load_certificate(AppState& state, Database& db, std::int64_t id)
{
    settle_put_backs(state, db);
    auto found = get_certificate_record(db, id);
    if (!found)
        return unexpected(BackendError::from_db(found.error().text()));
    return std::move(*found);
}

}  // namespace

Result<std::optional<CertificateView>> get_certificate(AppState& state, std::int64_t id)
{
    auto db = state.db()->lock();
    auto found = OMBRI_TRY(load_certificate(state, *db, id));
    if (!found)
        return std::optional<CertificateView>();
    return std::optional<CertificateView>(
        to_certificate_view(std::move(*found), system_now(), waiting_renewal_of(state, id)));
}

Result<json::Encoded> list_certificates(AppState& state)
{
    // The list can have many thousands of rows: they are written straight to the answer's text.
    auto db = state.db()->lock();
    settle_put_backs(state, *db);
    auto views = list_certificate_views_json(*db, system_now(), waiting_renewals(state));
    if (!views)
        return unexpected(BackendError::from_db(views.error().text()));
    return std::move(*views);
}

Result<void> delete_certificate(AppState& state, std::int64_t id)
{
    // A renewal that waits for its turn has done nothing yet: it ends now, the row put back as it
    // was, and the delete goes on.
    if (auto wait = waiting_renewal_of(state, id))
        state.renewal_turns()->withdraw(wait->job_id);
    // An import replaces the folders and rows that a delete moves and removes.
    auto hold = OMBRI_TRY(hold_off_backups(state));
    CertificateRecord record;
    std::optional<CertDirSetAside> set_aside;
    {
        auto db = state.db()->lock();
        auto found = OMBRI_TRY(load_certificate(state, *db, id));
        if (!found)
            return {};
        record = std::move(*found);
        // A renewal of the certificate would write its files and its row after they are gone.
        // Under the database lock no renewal can be marked or finish its row meanwhile.
        if (const CertificateJob job = running_job_of(state, record); job != CertificateJob::none)
            return unexpected(refused_while_running(job));
        // The folder is set aside before the row goes, so that a kill in between leaves a folder
        // that the next start recognises: given back while its row stays, removed once it is gone.
        const AcmeDirectory directory = acme_directory_of(record.directory);
        // A name that makes no folder of its own has no files to remove.
        if (auto dir = cert_dir_for_domain(state.certs_dir(), record.domain, directory); !dir) {
            log_files_not_removed(record.domain, dir.error());
        } else if (auto moved = set_cert_dir_aside(state.certs_dir(), record.domain, directory); moved) {
            set_aside = std::move(*moved);
        } else if (!moved.error().in_place) {
            // Another certificate's folder, or one replaced after its check: nothing goes.
            return unexpected(std::move(moved.error().error));
        } else if (auto in_place = remove_files_in_place(record, moved.error()); !in_place) {
            return in_place;
        }
        reach_cert_step(CertStep::set_aside);
        auto deleted = delete_certificate_record(*db, id);
        if (!deleted) {
            BackendError error = BackendError::from_db(deleted.error().text());
            if (set_aside && db->reads_settled()) {
                (void)restore_cert_dir_set_aside(*set_aside);
            } else if (set_aside) {
                // The delete may be in the database's log already, where the next start finds it:
                // the folder stays set aside until the row reads back for sure (the next start
                // removes it or gives it back, as after a kill).
                log_error("the folder of {} stays set aside until it is known whether its row was deleted: {}",
                          record.domain, deleted.error().text());
                error = std::move(error).with_detail(error.detail().value_or("") + "；" +
                                                     std::string(k_delete_undecided));
            }
            return unexpected(std::move(error));
        }
        reach_cert_step(CertStep::row_deleted);
    }
    if (set_aside) {
        if (auto removed = remove_cert_dir_set_aside(*set_aside); !removed) {
            log_files_not_removed(record.domain, removed.error());
            return {};
        }
    }
    log_info("certificate deleted: id={} domain={}", id, record.domain);
    return {};
}

Result<std::string> renew_now(AppState& state, const IssueServices& services, std::int64_t id)
{
    // Before the row is marked: a start refused for this reason leaves it as it was.
    OMBRI_TRY(settle_unfinished_import(state, k_job_action));
    // A renewal of a check that waits for its turn starts now, out of it: the user asked.
    if (auto wait = waiting_renewal_of(state, id); wait && state.renewal_turns()->start_now(wait->job_id)) {
        log_info("renew_now: cert={} job={} started out of its turn", id, wait->job_id);
        return std::move(wait->job_id);
    }
    IssueRequest req;
    CertificateRecord record;
    {
        auto db = state.db()->lock();
        auto found = OMBRI_TRY(load_certificate(state, *db, id));
        if (!found)
            return unexpected(BackendError(ErrorCode::Db, "证书不存在"));
        record = std::move(*found);
        if (record.status == CertificateStatus::Renewing)
            return unexpected(BackendError(ErrorCode::DuplicateCert, std::string(k_renewal_running)));
        if (!record.alt_names_readable)
            return unexpected(BackendError(ErrorCode::Db, std::string(k_unreadable_alt_names)));
        req = renewal_request(*db, record, is_manual_dns(record));
        // Under the same hold as the status test, and only from the status read, so that no check
        // can start a second renewal in between.
        // The last error stays shown until the renewal has an outcome of its own.
        auto marked = change_certificate_status(*db, id, record.status, CertificateStatus::Renewing, record.last_error);
        if (!marked)
            return unexpected(BackendError::from_db(marked.error().text()));
        if (!*marked)
            return unexpected(BackendError(ErrorCode::DuplicateCert, std::string(k_renewal_running)));
    }
    reach_cert_step(CertStep::renewal_marked);

    auto started = start_renewal(state, services, std::move(req), id);
    if (started) {
        log_info("renew_now: cert={} domain={} job={}", id, record.domain, *started);
        return std::move(*started);
    }
    {
        // Back to the status it had, and only from the status set here: a failed or expired
        // certificate whose renewal could not start has not become issued.
        auto db = state.db()->lock();
        (void)undo_renewal_mark(*db, state.owed_put_backs().get(), record, started.error());
    }
    return unexpected(std::move(started.error().error));
}

}  // namespace ombri
