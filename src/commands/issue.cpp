#include "commands/issue.hpp"

#include <memory>
#include <utility>

#include "acme/domain.hpp"
#include "acme/issue_job.hpp"
#include "acme/remembered_txt.hpp"
#include "backup/job_gate.hpp"
#include "cert/files.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "dns/provider.hpp"
#include "logs/logger.hpp"
#include "state/job_log_trim.hpp"
#include "state/waiting_renewals.hpp"
#include "storage/certificates.hpp"
#include "storage/kept_orders.hpp"
#include "storage/logs.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"

namespace ombri {
namespace {

// More than 30 whole days left.
constexpr std::chrono::seconds k_duplicate_margin{2'678'400};

std::int64_t whole_seconds(SystemTime::duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

bool is_blank(std::string_view text)
{
    return utf8::is_valid(text) && utf8::trim_white_space(text).empty();
}

BackendError duplicate_job(std::string message)
{
    return BackendError(ErrorCode::DuplicateCert, std::move(message));
}

using StartResult = Expected<std::string, RefusedStart>;

Unexpected<RefusedStart> refused(BackendError error, StartRefusal kind = StartRefusal::failure)
{
    return unexpected(RefusedStart{std::move(error), kind});
}

// The provider client of an automatic DNS-01 job, whose records are kept in the store until they
// are removed: a process that ends before then leaves the removal to its next start. None
// without a provider.
Result<std::shared_ptr<DnsProvider>> provider_for(AppState& state, const IssueRequest& req)
{
    if (req.challenge_type != "dns01" || req.dns_manual)
        return std::shared_ptr<DnsProvider>();
    // The secret is read under the same hold as the row: a save that commits in between
    // removes the entry the row named.
    auto db = state.db()->lock();
    if (!req.provider_id)
        return unexpected(BackendError(ErrorCode::DnsProviderApi, "请选择 DNS 服务商"));
    auto found = get_provider_record(*db, *req.provider_id);
    if (!found)
        return unexpected(BackendError::from_db(found.error().text()));
    if (!*found)
        return unexpected(BackendError(ErrorCode::DnsProviderApi, "DNS 服务商不存在"));
    auto client = OMBRI_TRY(build_dns_provider(**found, *state.secrets()));
    return std::make_shared<RememberingDnsProvider>(std::shared_ptr<DnsProvider>(std::move(client)), state.db(),
                                                    std::move(**found));
}

void remove_flags(AppState& state, const std::string& job_id)
{
    state.cancel_flags()->lock()->erase(job_id);
    state.confirm_flags()->lock()->erase(job_id);
}

// The refusals that depend on the jobs running (a backup, a half-done import, a renewal of the
// same certificate, a job for the same name) and the new job's first status, under one hold of
// the jobs lock, so that of two requests racing for one name only one registers.
Expected<void, RefusedStart> register_job(AppState& state, const std::string& job_id, const std::string& domain,
                                          const std::string& directory, std::optional<std::int64_t> cert_id)
{
    std::optional<RefusedStart> refusal;
    {
        auto jobs = state.jobs()->lock();
        // A backup being exported or imported keeps every job off until it ends, and so does an
        // import that failed meanwhile and could not be put back.
        if (state.backup_running()->load())
            refusal = RefusedStart{job_refused_during_backup(), StartRefusal::backup_running};
        else if (state.unfinished_import()->load())
            refusal = RefusedStart{unfinished_import_refused_under_lock(k_job_action)};
        for (const auto& [id, status] : *jobs) {
            if (refusal)
                break;
            if (cert_id && status.cert_id == cert_id && is_active(status.state)) {
                refusal = RefusedStart{duplicate_job(std::string(k_renewal_running)), StartRefusal::renewal_running};
                break;
            }
        }
        if (!refusal) {
            for (const auto& [id, status] : *jobs) {
                if (status.domain == domain && is_active(status.state)) {
                    refusal = RefusedStart{duplicate_job("该域名已有申请/续期任务进行中，请稍候"),
                                           StartRefusal::name_running};
                    break;
                }
            }
        }
        if (!refusal)
            jobs->insert_or_assign(job_id, initial_job_status(job_id, domain, cert_id, directory));
    }
    if (refusal) {
        remove_flags(state, job_id);
        return unexpected(std::move(*refusal));
    }
    return {};
}

template <class F>
void set_flag(FlagMap& flags, const std::string& job_id, F log_line)
{
    auto map = flags.lock();
    if (auto it = map->find(job_id); it != map->end()) {
        it->second->store(true, std::memory_order_seq_cst);
        log_line();
    }
}

}  // namespace

CertificateJob running_job_of(AppState& state, const CertificateRecord& record)
{
    if (record.status == CertificateStatus::Renewing)
        return CertificateJob::renewal;
    const AcmeDirectory directory = acme_directory_of(record.directory);
    CertificateJob found = CertificateJob::none;
    auto jobs = state.jobs()->lock();
    for (const auto& [id, status] : *jobs) {
        if (!is_active(status.state))
            continue;
        if (status.cert_id == record.id)
            return CertificateJob::renewal;
        // A status without its directory is taken to be of the row's, which refuses rather than
        // lets a folder go under a job.
        if (status.domain == record.domain &&
            (!status.directory || acme_directory_of(*status.directory) == directory))
            found = status.cert_id ? CertificateJob::renewal : CertificateJob::new_issuance;
    }
    return found;
}

// The refusal names the wait in whole minutes.
static_assert(k_cool_down.count() % 60 == 0);
constexpr std::int64_t k_cool_down_minutes = k_cool_down.count() / 60;

Result<void> check_issue_cooldown(Database& db, const std::string& domain, SystemTime now)
{
    auto finished = last_failed_job_finished_at(db, "issue", domain);
    if (!finished)
        return unexpected(BackendError::from_db(finished.error().text()));
    if (!*finished)
        return {};
    auto at = parse_rfc3339(**finished);
    if (!at)
        return {};
    const std::int64_t left = k_cool_down.count() - whole_seconds(now - *at);
    if (left > 0)
        return unexpected(BackendError(ErrorCode::CoolDown,
                                       fmt::format("申请过于频繁，请 {} 分钟后再试", k_cool_down_minutes))
                              .with_detail(fmt::format("请 {} 分钟后再试", (left + 59) / 60)));
    return {};
}

Result<std::optional<std::int64_t>> find_duplicate_certificate(Database& db, const std::string& domain,
                                                                const std::string& directory, SystemTime now)
{
    auto latest = find_latest_certificate(db, domain, directory);
    if (!latest)
        return unexpected(BackendError::from_db(latest.error().text()));
    if (!*latest || (*latest)->status != CertificateStatus::Issued)
        return std::optional<std::int64_t>();
    auto expires = parse_rfc3339((*latest)->expires_at);
    if (!expires || whole_seconds(*expires - now) < k_duplicate_margin.count())
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>((*latest)->id);
}

Result<void> precheck_issue(SharedDatabase& db, const IssueRequest& req, bool is_renewal, SystemTime now)
{
    {
        auto locked = db.lock();
        // A job that finishes a kept order asks the authority for no new certificate.
        auto kept = find_kept_order(*locked, req.domain, req.directory);
        if (!kept || !*kept) {
            if (auto cooled = check_issue_cooldown(*locked, req.domain, now); !cooled)
                return cooled;
        }
    }
    if (is_renewal)
        return {};
    auto locked = db.lock();
    auto duplicate = OMBRI_TRY(find_duplicate_certificate(*locked, req.domain, req.directory, now));
    if (duplicate)
        return unexpected(BackendError(ErrorCode::DuplicateCert,
                                       "该域名已有有效证书（距到期超过 30 天），可直接对现有证书执行续期")
                              .with_detail(fmt::format("cert_id={}", *duplicate)));
    return {};
}

namespace {

// Runs the job's supervisor on the pool; `ended` is called once the job is over.
void run_job(Runtime& runtime, const std::shared_ptr<IssueJob>& boxed, IssueJobRunner runner,
             std::function<void()> ended = {})
{
    runtime.spawn([&runtime, boxed, runner = std::move(runner), ended = std::move(ended)] {
        supervise_issue_job(runtime, std::move(*boxed), runner, ended);
    });
}

void start_in_turn(AppState& state, Runtime& runtime, const std::string& job_id,
                   const std::shared_ptr<IssueJob>& boxed, IssueJobRunner runner)
{
    // The turns hold the waiting jobs' steps, so these hold the turns only weakly.
    std::weak_ptr<JobTurns> turns = state.renewal_turns();
    state.renewal_turns()->take_turn(
        job_id,
        [&runtime, boxed, runner = std::move(runner), turns] {
            run_job(runtime, boxed, runner, [turns] {
                if (auto held = turns.lock())
                    held->finished();
            });
        },
        [boxed] { cancel_unstarted_job(*boxed); });
}

StartResult start_job(AppState& state, const IssueServices& services, IssueRequest req,
                      std::optional<std::int64_t> cert_id, std::optional<CheckedRenewal> of_check)
{
    // Nothing is read for a job while an import is left half done.
    if (auto settled = settle_unfinished_import(state, k_job_action); !settled)
        return refused(std::move(settled).error());
    // The names, normalised, and the challenge a wildcard needs.
    if (auto named = normalize_request_names(req); !named)
        return refused(std::move(named).error());
    const std::string& domain = req.domain;
    // The rule of the settings: the wizard's address is held to it too. A renewal keeps the
    // address it was issued with.
    if (!cert_id && !is_contact_email(req.contact_email))
        return refused(BackendError(ErrorCode::InvalidSetting, std::string(k_contact_email_refusal)));

    // What the user starts is not held off by a check's renewal for the same name that has not
    // begun: that one ends, its row put back, and the next pass sees the name again.
    if (!of_check)
        withdraw_waiting_for_name(state, domain, cert_id);

    if (auto checked = precheck_issue(*state.db(), req, cert_id.has_value()); !checked) {
        // The code is the cool-down's own: no other check gives it.
        const StartRefusal kind =
            checked.error().code() == ErrorCode::CoolDown ? StartRefusal::cool_down : StartRefusal::failure;
        return refused(std::move(checked).error(), kind);
    }

    auto provider = provider_for(state, req);
    if (!provider)
        return refused(std::move(provider).error());

    std::string stored_email;
    {
        auto db = state.db()->lock();
        stored_email = get_setting_text(*db, "contact_email");
    }
    if (is_blank(req.contact_email))
        req.contact_email = std::move(stored_email);

    const std::string job_id = uuid_v4();
    auto cancel_flag = std::make_shared<Flag>(false);
    auto confirm_flag = std::make_shared<Flag>(false);
    state.cancel_flags()->lock()->insert_or_assign(job_id, cancel_flag);
    state.confirm_flags()->lock()->insert_or_assign(job_id, confirm_flag);

    OMBRI_TRY(register_job(state, job_id, domain, req.directory, cert_id));

    std::int64_t job_log_id = 0;
    {
        auto db = state.db()->lock();
        auto row = insert_job_log(*db, "issue", domain);
        if (!row) {
            // The database lock stays held while the map locks are taken one by one: the one
            // nesting the lock order allows.
            state.jobs()->lock()->erase(job_id);
            remove_flags(state, job_id);
            return refused(BackendError::from_db(row.error().text()));
        }
        job_log_id = *row;
    }
    trim_job_log_later(services.runtime, state);

    log_info("issue started: job={} domain={} challenge={} directory={} dns_manual={} renew={}", job_id, domain,
             req.challenge_type, req.directory, req.dns_manual ? "true" : "false", cert_id ? "true" : "false");

    IssueJob job;
    job.request = std::move(req);
    job.app = &services.app;
    job.job_id = job_id;
    job.db = state.db();
    job.secrets = state.secrets();
    job.jobs = state.jobs();
    job.cancel_flag = std::move(cancel_flag);
    job.confirm_flag = std::move(confirm_flag);
    job.cancel_flags = state.cancel_flags();
    job.confirm_flags = state.confirm_flags();
    job.provider = std::move(*provider);
    job.cert_id = cert_id;
    job.certs_dir = state.certs_dir();
    job.job_log_id = job_log_id;
    job.owed_put_backs = state.owed_put_backs();
    if (of_check) {
        job.pass_notices = of_check->notices;
        job.last_error_before = of_check->last_error;
    }

    Runtime& runtime = services.runtime;
    auto boxed = std::make_shared<IssueJob>(std::move(job));
    if (of_check)
        start_in_turn(state, runtime, job_id, boxed, services.runner);
    else
        run_job(runtime, boxed, services.runner);
    expire_job_record(runtime, job_id, state.jobs(), state.cancel_flags(), state.confirm_flags(),
                      services.expiry_interval);
    return job_id;
}

}  // namespace

Result<std::string> start_issue(AppState& state, const IssueServices& services, IssueRequest req,
                                std::optional<std::int64_t> cert_id)
{
    auto started = start_job(state, services, std::move(req), cert_id, std::nullopt);
    if (!started)
        return unexpected(std::move(started.error().error));
    return std::move(*started);
}

Expected<std::string, RefusedStart> start_renewal(AppState& state, const IssueServices& services, IssueRequest req,
                                                  std::int64_t cert_id, std::optional<CheckedRenewal> of_check)
{
    return start_job(state, services, std::move(req), cert_id, std::move(of_check));
}

json::Json to_json(const DuplicateCheck& check)
{
    json::Json out = json::Json::object();
    out["duplicate"] = check.duplicate;
    out["certId"] = check.cert_id ? json::Json(*check.cert_id) : json::Json(nullptr);
    return out;
}

Result<DuplicateCheck> check_duplicate(AppState& state, const std::string& domain,
                                       const std::optional<std::string>& directory)
{
    auto db = state.db()->lock();
    auto found = OMBRI_TRY(find_duplicate_certificate(*db, domain, directory.value_or("staging"), system_now()));
    return DuplicateCheck{found.has_value(), found};
}

Result<std::optional<JobStatus>> get_job_status(AppState& state, const std::string& job_id)
{
    auto jobs = state.jobs()->lock();
    if (auto it = jobs->find(job_id); it != jobs->end())
        return std::optional<JobStatus>(it->second);
    return std::optional<JobStatus>();
}

Result<void> cancel_issue(AppState& state, const std::string& job_id)
{
    set_flag(*state.cancel_flags(), job_id, [&] { log_info("issue canceled: job={}", job_id); });
    // A job that waits for its turn has no check point to see the flag at: it ends now.
    state.renewal_turns()->withdraw(job_id);
    return {};
}

Result<void> confirm_txt(AppState& state, const std::string& job_id)
{
    set_flag(*state.confirm_flags(), job_id, [&] { log_info("dns manual confirmed: job={}", job_id); });
    // The records are no longer awaited: a page that follows the job from now on must not ask
    // for them again. The flags' lock is released before the jobs map's is taken.
    auto jobs = state.jobs()->lock();
    if (auto it = jobs->find(job_id); it != jobs->end())
        it->second.txt_records.clear();
    return {};
}

}  // namespace ombri
