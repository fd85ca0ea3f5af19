#include "acme/flow.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "acme/account.hpp"
#include "acme/authority_cache.hpp"
#include "acme/domain.hpp"
#include "acme/error_classification.hpp"
#include "acme/issued_certificate.hpp"
#include "acme/key_worker.hpp"
#include "acme/runner.hpp"
#include "acme/validation.hpp"
#include "cert/files.hpp"
#include "common/domain_display.hpp"
#include "common/http_client.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "dns/names.hpp"
#include "logs/logger.hpp"
#include "quillet/auth.hpp"
#include "quillet/cert.hpp"
#include "quillet/dir.hpp"
#include "quillet/order.hpp"
#include "quillet/poll.hpp"
#include "storage/settings.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

using Clock = std::chrono::steady_clock;

BackendError canceled_error()
{
    return BackendError::canceled();
}

bool job_canceled(const IssueJob& job)
{
    return job.cancel_flag && job.cancel_flag->load();
}

// The job's cancel, for the waits and requests that ask it themselves.
std::function<bool()> cancel_check(const IssueJob& job)
{
    return [flag = job.cancel_flag] { return flag && flag->load(); };
}

std::string trim_contact(std::string_view text)
{
    if (utf8::is_valid(text))
        return std::string(utf8::trim_white_space(text));
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

std::uint16_t http01_port_setting(SharedDatabase& shared)
{
    std::int64_t port = 0;
    {
        auto db = shared.lock();
        port = get_setting_number(*db, "http01_port");
    }
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 1, 65535));
}

std::string cert_key_type_setting(SharedDatabase& shared)
{
    auto db = shared.lock();
    return get_setting_text(*db, "cert_key_type");
}

// The TXT records the flow asked the provider to create, removed when the flow leaves by any
// way: a record left behind would hold a stale challenge value at the user's DNS for ever.
class CreatedTxtRecords {
public:
    explicit CreatedTxtRecords(const IssueJob& job) : m_job(job) {}
    ~CreatedTxtRecords() { remove_all(); }
    CreatedTxtRecords(const CreatedTxtRecords&) = delete;
    CreatedTxtRecords& operator=(const CreatedTxtRecords&) = delete;

    void add(CreatedTxtRecord record) { m_records.push_back(std::move(record)); }
    // Hands the records to the caller, who removes them.
    std::vector<CreatedTxtRecord> release() { return std::exchange(m_records, {}); }

    void remove_all()
    {
        if (m_records.empty())
            return;
        // The records go also when the job was canceled (the clean-up's own time limit, not the
        // job's cancel, ends its requests), and within the same limit as after a stored
        // certificate, so that a provider that stopped answering cannot hold the job; after a
        // cancel in the background, since the job ends at once.
        if (job_canceled(m_job))
            remove_txt_records_in_background(m_job.job_id, m_job.provider, std::exchange(m_records, {}));
        else
            remove_created_txt_records(m_job.provider.get(), std::exchange(m_records, {}));
    }

private:
    const IssueJob& m_job;
    std::vector<CreatedTxtRecord> m_records;
};

// The job's names, main name first, each once: what the certificate request asks for and what
// the certificate must carry, whatever the authority's order lists.
std::vector<std::string> requested_names(const IssueRequest& req)
{
    std::vector<std::string> names{req.domain};
    for (const auto& name : req.alt_names)
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& kept) { return http::iequals(kept, name); }))
            names.push_back(name);
    return names;
}

quillet::DirectoryChoice directory_choice(const IssueRequest& req)
{
    return acme_directory_of(req.directory) == AcmeDirectory::production ? quillet::DirectoryChoice::production()
                                                                        : quillet::DirectoryChoice::staging();
}

}  // namespace

// The identifiers come from the authority and become the TXT record name, the self-check's host
// and its Host header; only the names this job asked for may be used that way.
Result<void> check_authorized_names(const std::vector<quillet::AcmeAuthorization>& authorizations,
                                    const IssueRequest& req)
{
    std::vector<std::string> requested{strip_wildcard_prefix(req.domain)};
    for (const auto& name : req.alt_names)
        requested.push_back(strip_wildcard_prefix(name));
    for (const auto& authorization : authorizations) {
        const auto& identifier = authorization.authorization.identifier;
        const bool known = identifier.type == "dns" &&
                           std::any_of(requested.begin(), requested.end(),
                                       [&](const std::string& name) { return http::iequals(name, identifier.value); });
        if (!known)
            return unexpected(BackendError(ErrorCode::OrderCreate, "授权的域名不在本次申请中")
                                  .with_detail(fmt::format("{}: {}", identifier.type, identifier.value)));
    }
    return {};
}

std::uint8_t authorization_progress_base(std::size_t index)
{
    return static_cast<std::uint8_t>(std::min<std::size_t>(42 + 8 * std::min<std::size_t>(index, 4), 70));
}
ManualTxtRecord manual_txt_record(std::string domain, std::string record_name, std::string value)
{
    std::string zone = zone_for_name(domain);
    std::string host = relative_record_name(record_name, zone).value_or(record_name);
    return ManualTxtRecord{std::move(domain), std::move(record_name), std::move(value), std::move(zone),
                           std::move(host)};
}

Result<void> check_job_canceled(const IssueJob& job)
{
    if (job_canceled(job))
        return unexpected(canceled_error());
    return {};
}

Result<void> report_progress(IssueJob& job, JobStage stage, std::uint8_t percent, std::string message,
                             std::vector<ManualTxtRecord> txt_records, std::optional<std::uint32_t> wait_seconds)
{
    if (auto canceled = check_job_canceled(job); !canceled)
        return canceled;
    // The authorizations are validated side by side, each reporting from its own place in the
    // sequence of reports, and that sequence itself goes back from the last name's publication to
    // the first name's validation: what the user sees keeps to the highest percent so far.
    std::unique_lock<std::mutex> line;
    if (job.progress) {
        line = std::unique_lock(job.progress->mutex);
        percent = std::max(percent, job.progress->highest);
        job.progress->highest = percent;
    }
    log_info("job {} stage {}: {}", job.job_id, job_stage_name(stage), message);

    JobStatus status;
    status.job_id = job.job_id;
    status.state = JobState::Running;
    status.stage = stage;
    status.percent = percent;
    status.message = message;
    status.cert_id = job.cert_id;
    status.domain = job.request.domain;
    status.display_domain = other_display_domain(job.request.domain);
    status.txt_records = std::move(txt_records);
    status.directory = job.request.directory;
    if (job.jobs) {
        auto jobs = job.jobs->lock();
        (*jobs)[job.job_id] = std::move(status);
    }

    if (job.app) {
        JobProgress progress{job.job_id, stage, percent, std::move(message), std::nullopt, wait_seconds};
        job.app->emit(k_job_progress_event, to_json(progress));
    }
    return {};
}

Result<void> create_txt_record_blocking(DnsProvider& provider, Runtime& runtime, std::string_view domain,
                                        std::string_view record_name, std::string_view value)
{
    return provider.add_txt_record(domain, record_name, value).wait(runtime);
}

std::vector<std::string> cleanup_txt_records(DnsProvider* provider, Runtime& runtime,
                                             const std::vector<CreatedTxtRecord>& records)
{
    std::vector<std::string> left;
    if (!provider)
        return left;
    for (const auto& record : records) {
        auto removed = provider->remove_txt_record(record.domain, record.record_name, record.value).wait(runtime);
        if (!removed) {
            log_warn("清理 TXT 记录失败 {}: {}", record.record_name, removed.error().to_text());
            left.push_back(record.record_name);
        }
    }
    return left;
}

Result<void> wait_manual_txt_confirmation(const Flag& cancel_flag, const Flag& confirm_flag, const FlowTiming& timing)
{
    const auto deadline = Clock::now() + timing.manual_deadline;
    while (true) {
        if (confirm_flag.load())
            return {};
        if (cancel_flag.load())
            return unexpected(canceled_error());
        if (Clock::now() > deadline)
            return unexpected(BackendError(ErrorCode::DnsPropagationTimeout, "等待手动添加 TXT 记录超时（10 分钟）")
                                  .with_detail("请确认已在 DNS 控制台添加记录后重试"));
        sleep_for(timing.manual_pause);
    }
}

BackendError map_finalize_error(const quillet::Error& error)
{
    // Read at the finalize request or while the order is awaited alike: the authority has made
    // up its mind about these names, and asking again at once would be refused the same way.
    if (quillet::is_order_refused(error)) {
        log_error("the authority refused the order: {}", error.full_text());
        return BackendError(ErrorCode::FinalizeFailed, "证书颁发机构拒绝签发此订单").with_detail(error.text());
    }
    log_error("finalize error: {}", error.full_text());
    return BackendError(ErrorCode::FinalizeFailed, "证书签发失败").with_detail(error.text());
}

BackendError map_download_error(const quillet::Error& error)
{
    log_error("cert download error: {}", error.full_text());
    return BackendError(ErrorCode::CertDownload, "证书下载失败").with_detail(error.text());
}

Result<IssuedCertificate> run_issue_flow(IssueJob& job)
{
    return run_issue_flow_with(job, FlowOptions{});
}

namespace {

// How an order of the job ended when it gave no certificate.
struct OrderFailure {
    OrderFailure(BackendError failure) : error(std::move(failure)) {}
    OrderFailure(BackendError failure, quillet::Error refusal)
        : error(std::move(failure)), account_refusal(std::move(refusal))
    {
    }

    BackendError error;
    // The authority refused a request of the order for its account (is_refused_account_error):
    // it has closed the account since the order was made, so the order can be made again with a
    // mended account.
    std::optional<quillet::Error> account_refusal;
};

template <class T>
using OrderResult = Expected<T, OrderFailure>;

// The refusal of a request of the order for its account, or none for any other failure.
std::optional<OrderFailure> account_refused(const quillet::Error& error)
{
    if (!is_refused_account_error(error))
        return std::nullopt;
    log_warn("the authority refused a request of the order for its account: {}", error.text());
    return OrderFailure(refused_account_error(error), error);
}

// What the steps of the job's orders share. The challenge server, the TXT records created and the
// certificate key are the job's: an order made again uses them too.
class OrderSteps {
public:
    OrderSteps(IssueJob& job, const FlowOptions& options, quillet::AcmeDirectory& directory,
               bool directory_kept, JobAccount& account)
        : job(job),
          options(options),
          runtime(options.runtime ? *options.runtime : Runtime::process()),
          directory(directory),
          directory_kept(directory_kept),
          account(account),
          names(requested_names(job.request)),
          http01(job.request.challenge_type == "http01"),
          created(job),
          m_key(cert_key_type_setting(*job.db))
    {
    }

    // The certificate key, made once for the job.
    Result<quillet::PrivateKey> certificate_key()
    {
        if (!m_made) {
            auto made = OMBRI_TRY(m_key.take());
            log_info("job {} CSR key type: {}", job.job_id, m_key.key_type());
            m_made = std::move(made);
        }
        return m_made->share();
    }
    std::string key_type() const { return std::string(m_key.key_type()); }

    IssueJob& job;
    const FlowOptions& options;
    Runtime& runtime;
    quillet::AcmeDirectory& directory;
    // The directory was read by an earlier job; the authority may have changed it since.
    bool directory_kept;
    JobAccount& account;
    const std::vector<std::string> names;
    const bool http01;
    // Declared before the TXT records: on the way out the records are removed first, then the
    // server stops.
    std::optional<ChallengeServer> server;
    CreatedTxtRecords created;
    // The order kept before its finalize request.
    std::optional<KeptStep> kept;
    // An order made again has records of its own to add by hand: the user's confirmation of
    // the records an earlier order announced does not hold for them.
    bool manual_announced = false;

private:
    // Made from the start, while the authority is asked and the names are validated; only the
    // CSR needs it, and an RSA key can take longer than all the steps before.
    CertificateKeyWorker m_key;
    std::optional<quillet::PrivateKey> m_made;
};

// The authority no longer knows the newOrder URL of the directory an earlier job read: the
// directory is read anew, once, and the job's account goes on with it.
Result<void> read_directory_again(OrderSteps& steps)
{
    log_warn("job {}: the authority does not know the order URL of the directory read earlier; reading it anew",
             steps.job.job_id);
    const quillet::DirectoryChoice choice = directory_choice(steps.job.request);
    forget_directory(kept_directory_url(choice));
    auto fresh = kept_directory(choice);
    if (!fresh)
        return unexpected(classify_acme_error(fresh.error().text(), "无法连接 ACME 服务"));
    steps.directory = std::move(*fresh);
    steps.directory_kept = false;
    const quillet::AcmeAccountState& state = *steps.account.account;
    steps.account.account = quillet::account_at_url(steps.directory, state.transport.key.share(),
                                                    state.transport.key_id.value_or(std::string()));
    return {};
}

// The order for the job's names. The account may have been forgotten or closed by the authority
// since an earlier job: it is mended once, and the order asked for again. A failure of the
// authority's own with a kept account asks it whether it still knows the key first.
Result<quillet::AcmeOrder> create_job_order(OrderSteps& steps)
{
    IssueJob& job = steps.job;
    const IssueRequest& req = job.request;
    OMBRI_TRY(report_progress(job, JobStage::OrderCreated, 24, "创建证书订单…"));
    auto order = quillet::create_order(steps.account.account, req.domain, req.alt_names);
    if (!order && order.error().status() == 404 && steps.directory_kept) {
        OMBRI_TRY(read_directory_again(steps));
        order = quillet::create_order(steps.account.account, req.domain, req.alt_names);
    }
    // Some authorities answer an order signed for an account they have forgotten (their
    // accounts reset, the CA kept) as a failure of their own rather than as accountDoesNotExist:
    // a kept account is then looked up once by its key, without registering it.
    if (!order && quillet::is_server_busy(order.error()) && steps.account.source == AccountSource::Kept &&
        !steps.account.mended) {
        auto known = quillet::find_existing_account(steps.directory, steps.account.account);
        if (!known && is_refused_account_error(known.error())) {
            log_warn("job {}: the authority does not know the kept ACME account ({}); registering it again",
                     job.job_id, known.error().text());
            order = unexpected(std::move(known).error());
        }
    }
    if (!order && is_refused_account_error(order.error())) {
        OMBRI_TRY(recover_refused_account(steps.account, steps.directory, *job.secrets, order.error(),
                                          AccountRefusalAt::NewOrder, cancel_check(job)));
        order = quillet::create_order(steps.account.account, req.domain, req.alt_names);
        if (!order && is_refused_account_error(order.error()))
            return unexpected(refused_account_error(order.error()));
    }
    if (!order)
        return unexpected(classify_acme_error(order.error().text(), "创建订单失败"));
    return std::move(*order);
}

// The authority keeps an account's validations for a while and hands them to its later orders (a
// renewal, another certificate over the same name): those need no proof.
bool needs_proof(const quillet::AcmeAuthorization& authorization)
{
    return authorization_state(authorization.authorization) == AuthorizationState::Pending;
}

// Starts the challenge server of an HTTP-01 job, when one of the authorizations needs a proof and
// no earlier order of the job has started it.
Result<void> start_job_challenge_server(OrderSteps& steps,
                                        const std::vector<quillet::AcmeAuthorization>& authorizations)
{
    if (!steps.http01 || steps.server || std::none_of(authorizations.begin(), authorizations.end(), needs_proof))
        return {};
    IssueJob& job = steps.job;
    if (auto r = report_progress(job, JobStage::ChallengePrepared, 38, "启动 80 端口验证服务…"); !r)
        return r;
    const std::uint16_t port = http01_port_setting(*job.db);
    if (port != 80) {
        auto note = fmt::format(
            "注意：Let's Encrypt 的 HTTP-01 验证始终访问 80 端口，当前配置监听 {} 端口，请确认 80 "
            "端口已转发到该端口（反向代理），否则验证会失败",
            port);
        if (auto r = report_progress(job, JobStage::ChallengePrepared, 38, std::move(note)); !r)
            return r;
    }
    auto started = OMBRI_TRY(start_challenge_server(port));
    steps.server.emplace(std::move(started));
    return {};
}

// Publishes the proof of every authorization that needs one, the job's way: a token in the
// challenge server, a TXT record through the provider, or a record the user adds by hand, which
// the job then waits for.
Result<void> publish_proofs(OrderSteps& steps, const std::vector<quillet::AcmeAuthorization>& authorizations)
{
    IssueJob& job = steps.job;
    const IssueRequest& req = job.request;
    if (auto started = start_job_challenge_server(steps, authorizations); !started)
        return started;

    std::vector<ManualTxtRecord> manual;
    for (std::size_t i = 0; i < authorizations.size(); ++i) {
        if (auto canceled = check_job_canceled(job); !canceled)
            return canceled;
        const auto& authorization = authorizations[i];
        if (!needs_proof(authorization))
            continue;
        const std::string& identifier = authorization.authorization.identifier.value;
        const std::uint8_t base = authorization_progress_base(i);

        if (steps.http01) {
            auto challenge = quillet::find_http_challenge(authorization);
            if (!challenge)
                return unexpected(BackendError(ErrorCode::ChallengeUnsupported, "该域名不支持 HTTP 验证"));
            auto body = quillet::http_challenge_body(*challenge);
            if (!body)
                return unexpected(classify_acme_error(body.error().text(), "生成验证内容失败"));
            add_challenge_token(*steps.server, challenge->challenge.token, std::move(*body));
            if (auto r = report_progress(job, JobStage::ChallengeServed, base,
                                         fmt::format("为 {} 响应验证请求…", identifier));
                !r)
                return r;
            continue;
        }

        auto challenge = quillet::find_dns_challenge(authorization);
        if (!challenge)
            return unexpected(BackendError(ErrorCode::ChallengeUnsupported, "该域名不支持 DNS 验证"));
        std::string record_name = challenge_record_name(identifier);
        auto value = quillet::dns_challenge_value(*challenge);
        if (!value)
            return unexpected(classify_acme_error(value.error().text(), "生成验证内容失败"));
        std::string domain = strip_wildcard_prefix(identifier);

        if (req.dns_manual) {
            manual.push_back(manual_txt_record(std::move(domain), std::move(record_name), std::move(*value)));
            continue;
        }
        if (!job.provider)
            return unexpected(BackendError(ErrorCode::DnsProviderApi, "未选择 DNS 服务商"));
        if (auto r = report_progress(job, JobStage::ChallengeServed, base,
                                     fmt::format("向 DNS 添加验证记录 {}…", record_name));
            !r)
            return r;
        // Noted before the request: when a cancel ends it in flight, the record may have been
        // made all the same, and the clean-up removes it (nothing, if it was not).
        steps.created.add({record_name, *value, domain});
        if (auto added = create_txt_record_blocking(*job.provider, steps.runtime, domain, record_name, *value); !added)
            return added;
    }

    if (steps.http01 || !req.dns_manual || manual.empty())
        return {};
    // Cleared before the status holds the new records: a confirmation given once the page shows
    // them is theirs.
    if (steps.manual_announced)
        job.confirm_flag->store(false);
    steps.manual_announced = true;
    // The status holds the records before the event announces them: a page that follows the job
    // only after the event finds them there.
    if (auto r = report_progress(job, JobStage::ChallengeServed, 42, fmt::format("请添加 {} 条 TXT 记录", manual.size()),
                                 manual);
        !r)
        return r;
    if (job.app)
        job.app->emit(k_txt_needed_event, txt_needed_payload(job.job_id, manual));
    return wait_manual_txt_confirmation(*job.cancel_flag, *job.confirm_flag, steps.options.timing);
}

// Reads the order again, each time after a pause that grows as those of a poll (the first one
// at least as long as `retry_after` asks), until the authority holds it ready. An order it has
// refused ("invalid", which is final) ends the wait at the read that shows it, as finalisation's
// own read of it would; a read answered busy is made again. Once `deadline` has passed:
// ERR_ORDER_CREATE, with the authority's problem when the last read was answered busy (as it is
// classified, "刷新订单失败"). ERR_CANCELED when the job is canceled first. With `sent`, a finalize
// request went out that the authority may have taken: an order it is issuing ("processing") ends
// the wait too, and the caller tells by `order`; reads answered busy to the end make it a failed
// finalisation.
OrderResult<quillet::ReadyOrder> wait_order_ready(OrderSteps& steps, quillet::AcmeOrder& order,
                                                  Clock::time_point deadline, const quillet::PollPacing& pacing,
                                                  quillet::PollBackoff& backoff,
                                                  std::optional<std::chrono::milliseconds> retry_after,
                                                  bool sent = false)
{
    std::optional<quillet::Error> busy;
    while (true) {
        OMBRI_TRY(check_job_canceled(steps.job));
        // The last read falls on the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0) && busy && sent)
            return unexpected(map_finalize_error(*busy));
        if (left <= std::chrono::milliseconds(0) && busy)
            return unexpected(classify_acme_error(busy->text(), "刷新订单失败"));
        if (left <= std::chrono::milliseconds(0))
            return unexpected(BackendError(ErrorCode::OrderCreate, "等待订单确认超时（90 秒），请稍后重试")
                                  .with_detail("所有域名验证已通过，但订单长时间未就绪"));
        if (!pacing.sleep(std::min(backoff.next(retry_after), left)))
            return unexpected(canceled_error());
        auto fresh = quillet::fetch_order(order.account, order.url, pacing, retry_after);
        if (!fresh && quillet::is_server_busy(fresh.error())) {
            retry_after = quillet::retry_after_of(fresh.error(), pacing);
            busy = std::move(fresh).error();
            continue;
        }
        busy.reset();
        if (!fresh) {
            if (auto refused = account_refused(fresh.error()))
                return unexpected(std::move(*refused));
            return unexpected(classify_acme_error(fresh.error().text(), "刷新订单失败"));
        }
        order = std::move(*fresh);
        if (quillet::is_order_refused(order.order))
            return unexpected(map_finalize_error(quillet::order_status_error(order.order)));
        if (auto ready = quillet::order_ready_for_finalize(order))
            return std::move(*ready);
        if (sent && order.order.status == "processing")
            return quillet::order_to_finalize_once_authorized(order);
    }
}

// Whether the authority refused the finalize request for the moment (not ready yet, or busy), so
// that it may take the same request later.
bool finalize_refused_for_now(const quillet::Error& error)
{
    return quillet::is_order_not_ready(error) || quillet::is_server_busy(error);
}

// Finalises the validated order. Every authorization's poll ended "valid", and the authority
// marks the order ready at that moment: it is finalised at once, without a read that would only
// say so. An authority that is a moment late refuses the request as not ready, and may go on
// refusing it a while after the order reads ready; a busy one refuses it for the moment. The
// order read after the refusal tells what follows: while it reads ready, the request is sent again
// after a pause of the poll (or the longer one the refusal asks for), else the order is read until
// it is ready; both until `ready_by`. A read answered busy tells nothing: the order is read again
// at the poll's pace until one does, and the request goes again only when it shows the order still
// ready.
OrderResult<quillet::ValidOrder> finalize_when_ready(OrderSteps& steps, quillet::AcmeOrder& order,
                                                     Clock::time_point ready_by)
{
    IssueJob& job = steps.job;
    OMBRI_TRY(report_progress(job, JobStage::CsrSubmitted, 82, "提交证书签发请求…"));
    auto key = OMBRI_TRY(steps.certificate_key());
    const quillet::PollPacing pacing = quillet::real_pacing(cancel_check(job));
    // Each refusal is followed by finalize_order's read of the order, into `order`; `read` says
    // whether that read came. When it did not (answered busy too), the order as read before a
    // request answered busy says nothing of whether the authority took it.
    bool read = false;
    auto finalize = [&](quillet::ReadyOrder ready) {
        quillet::AcmeOrder seen;
        auto result = quillet::finalize_order(std::move(ready), key.share(), steps.names,
                                              steps.options.timing.finalize_interval, quillet::kFinalizeTimeout,
                                              pacing, &seen);
        read = !seen.url.empty();
        if (read)
            order = std::move(seen);
        return result;
    };
    auto ready = quillet::order_ready_for_finalize(order);
    // From the finalize request on the authority may sign at any moment: a quit, a kill or a
    // download that does not come in time leaves the order kept, with its key, for the next start
    // or the next try to finish. An order made again is kept anew.
    // The order an account refusal made the job give up signs nothing for it any more.
    if (steps.kept)
        forget_kept_order(job, *steps.kept, "the job made its order again");
    steps.kept = keep_ready_order(job, order.url, order.order, order.account, key, steps.key_type());
    auto finalized = finalize(ready ? std::move(*ready) : quillet::order_to_finalize_once_authorized(order));
    quillet::PollBackoff backoff(steps.options.timing.poll_interval);
    while (!finalized && finalize_refused_for_now(finalized.error()) && !job_canceled(job) &&
           Clock::now() < ready_by) {
        const auto wish = quillet::retry_after_of(finalized.error(), pacing);
        if (!read && quillet::is_server_busy(finalized.error())) {
            // A busy authority may have taken the request: it goes again only after a read that
            // shows the order still ready; one being issued, or issued, is waited for as
            // finalisation would.
            log_info("job {}: the finalize request was refused for now ({}) and the order could not be read; "
                     "reading it again",
                     job.job_id, finalized.error().text());
            auto decided = OMBRI_TRY(wait_order_ready(steps, order, ready_by, pacing, backoff, wish, true));
            if (order.order.status != "ready") {
                finalized = quillet::wait_for_issuance(order, key.share(), steps.options.timing.finalize_interval,
                                                       quillet::kFinalizeTimeout, pacing);
                break;
            }
            finalized = finalize(std::move(decided));
            continue;
        }
        auto again = quillet::order_ready_for_finalize(order);
        if (again) {
            log_info("job {}: the finalize request was refused for now ({}); sending it again", job.job_id,
                     finalized.error().text());
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(ready_by - Clock::now());
            if (!pacing.sleep(std::min(backoff.next(wish), left)))
                return unexpected(canceled_error());
        } else {
            log_info("job {}: the order is not ready yet; reading it until it is", job.job_id);
            auto became_ready = OMBRI_TRY(wait_order_ready(steps, order, ready_by, pacing, backoff, wish));
            again = std::move(became_ready);
        }
        finalized = finalize(std::move(*again));
    }
    if (!finalized && job_canceled(job))
        return unexpected(canceled_error());
    if (!finalized) {
        // An order the authority has refused signs nothing, whatever is asked of it later.
        if (steps.kept && quillet::is_order_refused(finalized.error())) {
            forget_kept_order(job, *steps.kept, "the authority refused to sign it");
            steps.kept.reset();
        }
        if (auto refused = account_refused(finalized.error()))
            return unexpected(std::move(*refused));
        return unexpected(map_finalize_error(finalized.error()));
    }
    return std::move(*finalized);
}

// One order of the job: made, its proofs published and validated, and finalised.
OrderResult<quillet::ValidOrder> run_order(OrderSteps& steps)
{
    IssueJob& job = steps.job;
    auto order = OMBRI_TRY(create_job_order(steps));

    OMBRI_TRY(report_progress(job, JobStage::AuthorizationsFetched, 32, "获取域名授权…"));
    auto authorizations = quillet::fetch_authorizations(order);
    if (!authorizations) {
        if (auto refused = account_refused(authorizations.error()))
            return unexpected(std::move(*refused));
        return unexpected(classify_acme_error(authorizations.error().text(), "获取域名授权失败"));
    }
    if (authorizations->empty())
        return unexpected(BackendError(ErrorCode::OrderCreate, "未获取到任何授权"));
    OMBRI_TRY(check_authorized_names(*authorizations, job.request));
    // No proof can bring such an authorization back, and the authority would refuse its trigger.
    if (auto refused = first_refused_authorization(*authorizations))
        return unexpected(std::move(*refused));

    OMBRI_TRY(publish_proofs(steps, *authorizations));

    std::optional<quillet::Error> account_refusal;
    if (auto validated = validate_challenges(*authorizations, job, steps.server ? &*steps.server : nullptr,
                                             steps.options, &account_refusal);
        !validated) {
        if (account_refusal)
            return unexpected(OrderFailure(std::move(validated).error(), std::move(*account_refusal)));
        return unexpected(std::move(validated).error());
    }

    OMBRI_TRY(report_progress(job, JobStage::Validated, 76, "确认所有域名验证结果…"));
    // The order-ready wait counts from here.
    return finalize_when_ready(steps, order, Clock::now() + steps.options.timing.order_ready_deadline);
}

Result<IssuedCertificate> run_issue_flow_steps(IssueJob& job, const FlowOptions& options)
{
    const IssueRequest& req = job.request;
    // Directory.
    OMBRI_TRY(report_progress(job, JobStage::DirectoryReady, 8, "连接 Let's Encrypt 服务…"));
    bool directory_kept = false;
    auto directory = kept_directory(directory_choice(req), &directory_kept);
    if (!directory)
        return unexpected(classify_acme_error(directory.error().text(), "无法连接 ACME 服务"));

    // Account.
    OMBRI_TRY(report_progress(job, JobStage::AccountRegistered, 16, "注册 / 加载账户…"));
    // A wait for another job's registration, like the pauses between the reads of an order being
    // issued, ends as soon as the job is canceled.
    auto account = OMBRI_TRY(load_or_register_account(*directory, *job.secrets, req.directory,
                                                      trim_contact(req.contact_email), cancel_check(job)));

    // A certificate the authority has issued for these names already, and that an earlier job
    // could not store, is finished first: no second order, and no second certificate.
    if (auto finished = finish_kept_order(job, options, account, requested_names(req)))
        return std::move(*finished);

    OrderSteps steps(job, options, *directory, directory_kept, account);
    auto valid = run_order(steps);
    // The authority closed the account after the order was made: as when it refuses the order
    // for it, the account is mended and the order made again, once.
    if (!valid && valid.error().account_refusal) {
        const quillet::Error refusal = std::move(*valid.error().account_refusal);
        OMBRI_TRY(recover_refused_account(account, steps.directory, *job.secrets, refusal,
                                          AccountRefusalAt::Order, cancel_check(job)));
        valid = run_order(steps);
    }
    if (!valid)
        return unexpected(std::move(valid).error().error);

    OMBRI_TRY(report_progress(job, JobStage::CertReady, 90, "证书签发完成，下载中…"));
    const std::string order_url = valid->url;
    const std::optional<KeptStep> kept = steps.kept;
    // The certificate is issued: a busy answer of its URL is asked again rather than lose it.
    auto downloaded = quillet::download_certificate(std::move(*valid), options.timing.poll_interval,
                                                    options.timing.download_timeout,
                                                    quillet::real_pacing(cancel_check(job)));
    if (!downloaded && job_canceled(job))
        return unexpected(canceled_error());
    if (!downloaded)
        return unexpected(map_download_error(downloaded.error()));

    OMBRI_TRY(report_progress(job, JobStage::CertDownloaded, 95, "证书下载完成"));

    steps.server.reset();

    // Nothing of a chain that clients cannot load, or that cannot serve the job's names with the
    // job's key, is stored, and a renewal keeps the certificate it has.
    auto checked = check_issued_certificate(
        downloaded->chain_pem, CertificateExpectation{downloaded->private_key_pem, steps.names, system_now()});
    if (!checked) {
        log_error("job {}: the downloaded certificate is refused: {}", job.job_id,
                  checked.error().detail().value_or(checked.error().message()));
        if (kept)
            forget_kept_order(job, *kept, "its certificate does not fit the job");
        return unexpected(std::move(checked).error());
    }
    // The chain as read is what is stored; the runner removes the records once it is.
    return IssuedCertificate{std::move(checked->chain_pem), std::move(downloaded->private_key_pem),
                             std::move(checked->leaf.issuer), std::move(checked->leaf.not_after), order_url,
                             steps.created.release(), kept};
}

}  // namespace

Result<IssuedCertificate> run_issue_flow_with(IssueJob& job, const FlowOptions& options)
{
    auto issued = run_issue_flow_steps(job, options);
    // The kept directory and its nonces may be what failed; the next job reads them anew.
    if (!issued)
        forget_directory(kept_directory_url(directory_choice(job.request)));
    return issued;
}

}  // namespace ombri
