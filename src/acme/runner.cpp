#include "acme/runner.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acme/domain.hpp"
#include "acme/job_registry.hpp"
#include "cert/files.hpp"
#include "common/domain_display.hpp"
#include "common/http_client.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "notify/renewal_notices.hpp"
#include "platform/event_sink.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/providers.hpp"
#include "storage/renewal_policy.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

// The most of an error's detail that a job's status keeps and its final event carries: the
// status stays in the registry for a while after the job, and the detail may quote a peer.
constexpr std::size_t k_max_job_detail_bytes = 16 * 1024;

constexpr std::string_view k_unsaved_set_kept =
    "新证书是否已保存要待数据库恢复写入或程序下次启动时才能确定，新旧证书文件都已保留";

std::string code_name(const BackendError& error)
{
    return std::string(error_code_name(error.code()));
}

// A database error of this closing step does not change the job's outcome, which has been
// decided, and its final status and events follow whatever the store says; it is logged, since
// the row then stays "running" until the next start closes it.
void close_job_log_locked(Database& db, const IssueJob& job, JobLogStatus status,
                          const std::optional<std::string>& code, const std::optional<std::string>& detail)
{
    if (auto closed = finish_job_log(db, job.job_log_id, status, code, detail); !closed)
        log_warn("job {}: failed to close the job log: {}", job.job_id, closed.error().text());
}

void close_job_log(const IssueJob& job, JobLogStatus status, std::optional<std::string> code,
                   std::optional<std::string> detail)
{
    auto db = job.db->lock();
    close_job_log_locked(*db, job, status, code, detail);
}

// Also the end of a renewal whose files or row could not be written: the certificate is put
// back to issued with the error, so that the next check retries it instead of skipping a row
// stuck in "renewing" until the program restarts.
// A save of the row that failed on the disk may have left its change in the database's log,
// which the next start would find: the new set stays in place with the files it replaced kept
// under their journal, and goes or stays as the row reads back, once that read is sure (a commit
// has reached the disk since: the row's own put-back, the job log's close). Until then any reader
// of the folder and, at the latest, the next start settle it, as after a kill. Call it under the
// database lock. The error's detail says that the outcome is not known yet when it is not.
BackendError settle_unsaved_set(const IssueJob& job, Database& db, const StagedCertFiles& staged, BackendError error)
{
    auto settled = settle_certificate_folder(db, job.certs_dir, staged.dir);
    if (settled)
        return error;
    log_error("job {}: the new files of {} stay beside the earlier ones until it is known whether the row was "
              "stored: {}",
              job.job_id, job.request.domain, settled.error().detail().value_or(settled.error().message()));
    return std::move(error).with_detail(error.detail().value_or("") + "；" + std::string(k_unsaved_set_kept));
}

void failure_path(const IssueJob& job, const BackendError& failure, const StagedCertFiles* unsaved = nullptr)
{
    BackendError error = failure;
    if (job.cert_id) {
        // The row keeps the authority's or provider's reason for the detail view; the notice,
        // read at a glance, keeps to the code and message.
        const std::string text = error.to_text();
        std::int64_t streak = 1;
        bool row_left = true;
        {
            auto db = job.db->lock();
            auto back = put_renewal_back(*db, job.owed_put_backs.get(), *job.cert_id, error.to_text_with_detail());
            row_left = !back || *back;
            if (row_left) {
                if (auto counted = increment_fail_streak(*db, *job.cert_id))
                    streak = *counted;
            }
            if (unsaved)
                error = settle_unsaved_set(job, *db, *unsaved, std::move(error));
        }
        // A certificate deleted meanwhile has nothing left to fail.
        if (row_left && job.pass_notices)
            job.pass_notices->failed(job.request.domain, text, streak);
        else if (row_left)
            send_renew_failed_notice(job.app, job.db, job.request.domain, text, streak);
    }
    close_job_log(job, JobLogStatus::Failed, code_name(error), error.message());
    finish_job(job, JobState::Failed, error, std::nullopt);
}

// The TXT records of a job that got its certificate: removed once the certificate is stored and
// before the job ends (a kill during the removal then loses only records, never the
// certificate), or, on the other ways out, when this goes.
class PendingTxtRecords {
public:
    PendingTxtRecords(const IssueJob& job, const IssuedCertificate& issued)
        : m_provider(job.provider.get()), m_records(issued.txt_records)
    {
    }
    PendingTxtRecords(const PendingTxtRecords&) = delete;
    PendingTxtRecords& operator=(const PendingTxtRecords&) = delete;
    ~PendingTxtRecords() { remove(); }

    void remove()
    {
        if (m_records.empty())
            return;
        remove_created_txt_records(m_provider, m_records);
        m_records.clear();
    }

private:
    DnsProvider* m_provider;
    std::vector<CreatedTxtRecord> m_records;
};

// A renewal whose row went away while it ran (deleted, or replaced by an import) keeps nothing:
// no files, no notice, and its job fails.
void row_gone_path(const IssueJob& job)
{
    BackendError error(ErrorCode::Db, "证书不存在");
    log_warn("job {}: certificate {} of {} no longer exists; the renewed certificate is not stored", job.job_id,
             *job.cert_id, job.request.domain);
    close_job_log(job, JobLogStatus::Failed, code_name(error), error.message());
    finish_job(job, JobState::Failed, error, std::nullopt);
}

// The renewed row as it is now; a row that cannot be read is left to the row update, which
// reports the database's error.
enum class RenewedRow { gone, unread, read };
RenewedRow read_renewed_row(const IssueJob& job, CertificateRecord& row)
{
    auto db = job.db->lock();
    auto found = get_certificate_record(*db, *job.cert_id);
    if (!found)
        return RenewedRow::unread;
    if (!*found)
        return RenewedRow::gone;
    row = std::move(**found);
    return RenewedRow::read;
}

// Stages cert.pfx and the readme beside the PEM files. A cert.pfx that the crypto library
// cannot build only warns (the set goes without one); one that cannot be written fails the job
// like any other file of the set. The readme only warns.
Result<void> stage_extras(const IssueJob& job, StagedCertFiles& staged, const IssuedCertificate& issued)
{
    const std::string& domain = job.request.domain;
    const std::string_view password = k_pfx_password;
    PfxWritten pfx = PfxWritten::no;
    if (auto der = build_cert_pfx(issued.chain_pem, issued.key_pem, password); !der) {
        log_warn("pfx generation failed for {}: {}", domain, der.error().to_text());
    } else {
        if (auto written = stage_cert_pfx(staged, *der); !written)
            return written;
        pfx = PfxWritten::yes;
    }
    std::string_view named_password = pfx == PfxWritten::yes ? std::string_view(password) : std::string_view();
    // Issued just now: its lifetime runs from here to its end.
    const std::string lifetime = lifetime_text(format_rfc3339_utc(system_now()), issued.not_after);
    if (auto readme = stage_cert_readme(staged, domain, named_password, pfx, lifetime); !readme)
        log_warn("readme generation failed for {}: {}", domain, readme.error().to_text());
    return {};
}

void log_not_in_place(const IssueJob& job, const BackendError& error)
{
    log_error("job {}: the new files of {} could not be put in place; the earlier ones stay: {}: {}", job.job_id,
              job.request.domain, error.to_text(), error.detail().value_or(""));
}

// The new row in one transaction with the rows it supersedes: earlier rows of the same domain
// and directory own the same folder, whose files the new certificate replaces, so they
// go (no two rows share a folder, and deleting one can never take the other's files). A provider
// deleted while the job ran leaves the row without one rather than the certificate unstored.
DbResult<std::int64_t> insert_new_row(Database& db, CertificateRecord& record, const std::optional<KeptStep>& kept)
{
    auto transaction = OMBRI_TRY(Transaction::begin(db));
    if (record.provider_id) {
        auto provider = OMBRI_TRY(get_provider_record(db, *record.provider_id));
        if (!provider) {
            log_warn("provider {} of {} was deleted while its job ran; the certificate is stored without one",
                     *record.provider_id, record.domain);
            record.provider_id.reset();
        }
    }
    auto superseded = OMBRI_TRY(delete_certificates_sharing_folder(db, record.domain, record.directory));
    auto inserted = insert_certificate_record(db, record);
    if (!inserted)
        return inserted;
    // The kept order goes with the certificate stored from it, in the one transaction.
    if (kept) {
        OMBRI_TRY(forget_kept_order_row(db, *kept));
    }
    OMBRI_TRY(transaction.commit());
    for (std::int64_t id : superseded)
        log_warn("certificate {} of {} ({}) superseded by the new certificate {}, which replaced its files", id,
                 record.domain, record.directory, *inserted);
    return inserted;
}

// `issued_at` and `renew_after` are the row's texts of them.
void store_new_certificate(const IssueJob& job, const StagedCertFiles& staged, const IssuedCertificate& issued,
                           const std::string& issued_at, const std::optional<std::string>& renew_after,
                           const std::optional<std::string>& warning, PendingTxtRecords& txt)
{
    CertificateRecord record;
    record.domain = job.request.domain;
    record.alt_names = job.request.alt_names;
    record.challenge_type = job.request.challenge_type;
    // Only a job that went through its provider names it: an HTTP-01 or manual DNS-01 job keeps
    // none, whatever the request carried.
    record.provider_id = job.provider ? job.request.provider_id : std::nullopt;
    record.directory = job.request.directory;
    record.status = CertificateStatus::Issued;
    record.cert_chain_path = path_text(staged.final_paths.chain);
    record.private_key_path = path_text(staged.final_paths.key);
    record.issuer = issued.issuer;
    record.issued_at = issued_at;
    record.expires_at = issued.not_after;
    record.renew_after = renew_after;
    record.contact_email = job.request.contact_email;

    // The files put in place and the row written under one hold of the database lock, so that
    // nobody sees a row without its files; the final status and the job-log row follow under
    // another (the jobs map is locked inside it), so that nobody sees a completed job without
    // its row.
    {
        auto db = job.db->lock();
        if (auto placed = put_staged_cert_files_in_place(staged); !placed) {
            log_not_in_place(job, placed.error());
            drop_staged_cert_files(staged);
            finish_job(job, JobState::Failed, placed.error(), std::nullopt);
            close_job_log_locked(*db, job, JobLogStatus::Failed, code_name(placed.error()), placed.error().message());
            return;
        }
        auto inserted = insert_new_row(*db, record, issued.kept);
        if (!inserted) {
            // The earlier files go back once it is sure that no row knows the new ones.
            BackendError error = BackendError::from_db(inserted.error().text());
            close_job_log_locked(*db, job, JobLogStatus::Failed, code_name(error), error.message());
            error = settle_unsaved_set(job, *db, staged, std::move(error));
            finish_job(job, JobState::Failed, error, std::nullopt);
            return;
        }
        reach_cert_step(CertStep::committed);
        finish_cert_files(staged);
        record.id = *inserted;
    }
    if (issued.kept)
        forget_kept_order_key(job, *issued.kept);
    txt.remove();
    auto db = job.db->lock();
    finish_job(job, JobState::Completed, std::nullopt, record.id, warning);
    close_job_log_locked(*db, job, JobLogStatus::Completed, std::nullopt, warning);
}

void store_renewed_certificate(const IssueJob& job, const StagedCertFiles& staged, const IssuedCertificate& issued,
                               const std::string& issued_at, const std::optional<std::string>& renew_after,
                               const std::optional<std::string>& warning, PendingTxtRecords& txt)
{
    const std::int64_t id = *job.cert_id;
    Result<void> placed;
    DbResult<bool> marked = false;
    {
        auto db = job.db->lock();
        placed = put_staged_cert_files_in_place(staged);
        if (placed) {
            RenewedCertificate renewed{
                path_text(staged.final_paths.chain),
                path_text(staged.final_paths.key),
                issued.issuer,
                issued_at,
                issued.not_after,
                renew_after ? renew_after : std::optional<std::string>(issued.not_after),
                issued.order_url.empty() ? std::nullopt : std::optional<std::string>(issued.order_url),
                issued.kept ? std::optional<std::int64_t>(issued.kept->id) : std::nullopt};
            marked = mark_certificate_issued(*db, id, renewed);
            // A save that failed is settled once the row's put-back is written (failure_path).
            if (marked && !*marked) {
                undo_cert_files(staged);
            } else if (marked) {
                reach_cert_step(CertStep::committed);
                finish_cert_files(staged);
            }
        }
    }
    if (!placed) {
        // The row keeps its earlier values, as the folder keeps its earlier files.
        log_not_in_place(job, placed.error());
        drop_staged_cert_files(staged);
        failure_path(job, placed.error());
        return;
    }
    if (!marked || !*marked) {
        if (!marked)
            failure_path(job, BackendError::from_db(marked.error().text()), &staged);
        else
            row_gone_path(job);
        return;
    }
    if (issued.kept)
        forget_kept_order_key(job, *issued.kept);
    txt.remove();
    finish_job(job, JobState::Completed, std::nullopt, id, warning);
    close_job_log(job, JobLogStatus::Completed, std::nullopt, warning);
    // A check's renewals are told together, as its failures are.
    if (job.pass_notices)
        job.pass_notices->renewed(job.request.domain, issued.not_after);
    else
        send_renew_success_notice(job.app, job.db, job.request.domain, issued.not_after);
}

// Whatever an earlier run left unfinished in the certificate's folder is settled first, so that
// the new set never meets the half of another; a link of the folder that its set may not be
// written through fails the job then too.
Result<void> settle_folder_of(const IssueJob& job)
{
    auto dir =
        OMBRI_TRY(cert_dir_for_domain(job.certs_dir, job.request.domain, acme_directory_of(job.request.directory)));
    auto db = job.db->lock();
    if (auto settled = settle_certificate_folder(*db, job.certs_dir, dir); !settled)
        return settled;
    return check_cert_file_links(dir);
}

// The new files are written into the certificate's folder under their temporary names and put
// in place just before the row that describes them is written, under one hold of the database
// lock; the job completes only once both are, and a kill at any moment leaves the row and the
// files either both old or both new (the next start finishes or undoes what was cut off).
void success_path(const IssueJob& job, const IssuedCertificate& issued)
{
    PendingTxtRecords txt(job, issued);
    if (job.cert_id) {
        CertificateRecord current;
        const RenewedRow row = read_renewed_row(job, current);
        if (row == RenewedRow::gone) {
            if (issued.kept)
                forget_kept_order(job, *issued.kept, "the certificate it renews no longer exists");
            row_gone_path(job);
            return;
        }
        if (row == RenewedRow::read) {
            if (auto later = check_renewal_ends_later(issued.not_after, current.expires_at); !later) {
                log_error("job {}: the renewed certificate of {} ends at {}, sooner than the current one ({}); "
                          "the current one is kept",
                          job.job_id, job.request.domain, issued.not_after, current.expires_at);
                if (issued.kept)
                    forget_kept_order(job, *issued.kept, "its certificate ends sooner than the current one");
                failure_path(job, later.error());
                return;
            }
        }
    }
    if (auto settled = settle_folder_of(job); !settled) {
        failure_path(job, settled.error());
        return;
    }
    auto staged = stage_cert_files(job.certs_dir, job.request.domain, acme_directory_of(job.request.directory),
                                   issued.chain_pem, issued.key_pem, issued.not_after);
    if (!staged) {
        failure_path(job, staged.error());
        return;
    }
    if (auto extras = stage_extras(job, *staged, issued); !extras) {
        log_not_in_place(job, extras.error());
        drop_staged_cert_files(*staged);
        failure_path(job, extras.error());
        return;
    }
    reach_cert_step(CertStep::staged);
    const SystemTime now = system_now();
    const std::string issued_at = format_rfc3339_utc(now);
    const auto renew_after = renewal_date_for(now, issued.not_after);
    const auto warning = due_at_issue_warning(now, issued.not_after);
    if (warning)
        log_warn("job {}: {} ({} ends at {})", job.job_id, *warning, job.request.domain, issued.not_after);
    if (job.cert_id)
        store_renewed_certificate(job, *staged, issued, issued_at, renew_after, warning, txt);
    else
        store_new_certificate(job, *staged, issued, issued_at, renew_after, warning, txt);
}

Result<IssuedCertificate> call_flow(const IssueFlow& flow, IssueJob& job)
{
    try {
        return flow(job);
    } catch (const std::exception& e) {
        return unexpected(BackendError::internal(std::string("issuance flow failed: ") + e.what()));
    } catch (...) {
        return unexpected(BackendError::internal("issuance flow failed"));
    }
}

bool still_active(const IssueJob& job)
{
    auto jobs = job.jobs->lock();
    auto it = jobs->find(job.job_id);
    return it != jobs->end() && is_active(it->second.state);
}

}  // namespace

void finish_canceled_job(const IssueJob& job, const BackendError& error, const std::optional<std::string>& last_error)
{
    close_job_log(job, JobLogStatus::Canceled, code_name(error), error.message());
    if (job.cert_id) {
        auto db = job.db->lock();
        (void)put_renewal_back(*db, job.owed_put_backs.get(), *job.cert_id, last_error);
    }
    finish_job(job, JobState::Canceled, std::nullopt, std::nullopt);
}

std::optional<std::string> renewal_date_for(SystemTime issued_at, const std::string& not_after)
{
    auto end = parse_rfc3339(not_after);
    if (!end)
        return std::nullopt;
    return format_rfc3339_utc(renewal_date(issued_at, *end));
}

std::optional<std::string> due_at_issue_warning(SystemTime issued_at, const std::string& not_after)
{
    auto end = parse_rfc3339(not_after);
    if (!end || !due_at_issue(issued_at, *end))
        return std::nullopt;
    const auto left =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*end - issued_at).count(), 0);
    return fmt::format("证书有效期过短（签发后仅剩 {} 秒），一存下即已到续期时间；不会自动续期，"
                       "请检查证书颁发机构的签发设置后手动续期",
                       left);
}

Result<void> check_renewal_ends_later(const std::string& not_after, const std::string& current_expires_at)
{
    auto fresh = parse_rfc3339(not_after);
    auto current = parse_rfc3339(current_expires_at);
    if (!fresh || !current || !(*fresh < *current))
        return {};
    return unexpected(BackendError(ErrorCode::CertDownload, "续期得到的证书比现有证书更早到期，已保留现有证书")
                          .with_detail(fmt::format("新证书于 {} 到期，现有证书于 {} 到期", not_after,
                                                   current_expires_at)));
}

JobEnd job_end_of(const IssueJob& job)
{
    return JobEnd{job.job_id, job.request.domain, job.request.directory, job.app, job.jobs};
}

void finish_job(const JobEnd& job, JobState state, const std::optional<BackendError>& error,
                std::optional<std::int64_t> cert_id, const std::optional<std::string>& warning)
{
    JobStatus status;
    status.job_id = job.job_id;
    status.state = state;
    if (state == JobState::Completed) {
        status.stage = JobStage::Completed;
        status.percent = 100;
        status.cert_id = cert_id;
        status.warning = warning;
    } else {
        status.percent = 0;
    }
    if (state == JobState::Failed && error) {
        log_job_failure(job.job_id, job.domain, *error);
        status.error_code = code_name(*error);
        if (const auto& detail = error->detail())
            status.error_detail = utf8::excerpt(*detail, k_max_job_detail_bytes);
    }
    status.domain = job.domain;
    status.display_domain = other_display_domain(job.domain);
    status.directory = job.directory;

    job.jobs->lock()->insert_or_assign(job.job_id, status);
    if (job.app) {
        job.app->emit(k_job_finished_event, job_finished_payload(status));
        job.app->emit(k_certs_changed_event, nullptr);
    }
}

void finish_job(const IssueJob& job, JobState state, const std::optional<BackendError>& error,
                std::optional<std::int64_t> cert_id, const std::optional<std::string>& warning)
{
    finish_job(job_end_of(job), state, error, cert_id, warning);
}

void run_issue_job_with(IssueJob job, const IssueFlow& flow)
{
    // Settled and its links checked before the authority is asked: a folder that stays unsettled
    // or a link that would be refused fails the job now, not after a certificate has been issued
    // that could not be stored.
    if (auto settled = settle_folder_of(job); !settled) {
        failure_path(job, settled.error());
        return;
    }
    Result<IssuedCertificate> outcome = [&] {
        // A cancel also ends the request in flight, which the flow's own check points would
        // see only after the request's time limit; whatever error the aborted request left
        // behind, the job was canceled.
        std::shared_ptr<Flag> cancel = job.cancel_flag;
        http::AbortScope abort([cancel] { return cancel && cancel->load(); });
        Result<IssuedCertificate> result = call_flow(flow, job);
        if (!result && abort.aborted())
            return Result<IssuedCertificate>(unexpected(BackendError::canceled()));
        return result;
    }();
    try {
        if (!outcome) {
            if (outcome.error().code() == ErrorCode::Canceled)
                finish_canceled_job(job, outcome.error());
            else
                failure_path(job, outcome.error());
            return;
        }
        success_path(job, *outcome);
    } catch (const std::exception& e) {
        // Only a job that has not been finished yet is ended here, so it ends exactly once.
        if (still_active(job))
            failure_path(job, BackendError::internal(std::string("job runner failed: ") + e.what()));
    }
}

void run_issue_job(IssueJob job)
{
    run_issue_job_with(std::move(job), run_issue_flow);
}

void install_issue_job_runner(IssueFlow flow)
{
    if (!flow) {
        set_issue_job_runner(run_issue_job);
        return;
    }
    set_issue_job_runner([flow = std::move(flow)](IssueJob job) { run_issue_job_with(std::move(job), flow); });
}

}  // namespace ombri
