#include "acme/validation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "acme/account.hpp"
#include "acme/domain.hpp"
#include "acme/error_classification.hpp"
#include "common/http_client.hpp"
#include "logs/logger.hpp"
#include "quillet/auth.hpp"
#include "quillet/poll.hpp"
#include "quillet/trans.hpp"
#include "quillet/util.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

// The authority always connects to port 80, whatever port the job's server listens on.
constexpr std::uint16_t k_public_http_port = 80;

BackendError unsupported(std::string message)
{
    return BackendError(ErrorCode::ChallengeUnsupported, std::move(message));
}

// Authorizations validated at once; an order of many names waits for a free worker rather
// than starting a thread per name against one authority.
constexpr std::size_t k_parallel_validations = 8;

bool challenge_already_answered(const quillet::ApiChallenge& challenge)
{
    return challenge.status == "processing" || challenge.status == "valid";
}

std::string refused_authorization_text(const quillet::ApiAuth& authorization)
{
    return refused_challenge_text(refused_authorization_reason(authorization));
}

std::string validation_failed_context(std::string_view identifier)
{
    return fmt::format("{} 验证失败", identifier);
}

std::string validated_message(std::string_view identifier)
{
    return fmt::format("{} 验证通过", identifier);
}

// Tells the authority that the challenge's proof is in place, and gives the challenge as it
// answered. An answer that says the authority is busy (5xx) means it has not taken the request:
// it is sent again at the poll's pace, as long as Retry-After asks, for at most the poll's bound.
quillet::Result<quillet::ApiChallenge> trigger_challenge(const quillet::AcmeChallenge& challenge,
                                                         const FlowTiming& timing, const quillet::PollPacing& pacing)
{
    const auto deadline = pacing.now() + timing.poll_timeout;
    quillet::PollBackoff backoff(timing.poll_interval);
    while (true) {
        auto answer = quillet::signed_post(challenge.account->transport, challenge.challenge.url,
                                           quillet::Json::object());
        if (answer)
            return quillet::read_json_body<quillet::ApiChallenge>(std::move(*answer));
        if (auto ended = quillet::pause_after_failed_read(std::move(answer).error(), backoff, pacing, deadline))
            return unexpected(std::move(*ended));
    }
}

// The authority's reason for not taking the authorization: the error of the job's own challenge
// when it carries one, else the first error among its challenges.
std::string refused_reason(const quillet::ApiAuth& authorization, const std::string& challenge_url)
{
    for (const auto& challenge : authorization.challenges)
        if (challenge.url == challenge_url && challenge.error)
            return challenge_error_reason(*challenge.error);
    return refused_authorization_reason(authorization);
}

// How a validation ended short of "valid", as the client's text classified by the caller.
struct ValidationEnd {
    quillet::Error error;
    // The authority answered the trigger busy until its bound: nothing about the name was judged.
    bool trigger_busy = false;
};

// Trigger, poll and judgement. `await_check` (when given) runs between the trigger and the first
// poll; `on_error` is told each reason the authority gives for the challenge while it waits.
Expected<void, ValidationEnd> trigger_and_poll(const quillet::AcmeChallenge& challenge, const FlowTiming& timing,
                                               const std::function<bool()>& stop,
                                               const std::function<void()>& await_check,
                                               const std::function<void(const quillet::ApiProblem&)>& on_error)
{
    const auto& account = challenge.account;
    const quillet::PollPacing pacing = quillet::real_pacing(stop);
    quillet::WatchedChallenge watched{challenge.challenge.url, std::nullopt, on_error};
    // A challenge the authority was told of before (by a job canceled after its trigger) is
    // being validated or has been: told again, the authority refuses the request.
    if (!challenge_already_answered(challenge.challenge)) {
        auto triggered = trigger_challenge(challenge, timing, pacing);
        if (triggered) {
            // Some authorities judge the proof while they answer the trigger.
            if (triggered->status == "invalid")
                return unexpected(ValidationEnd{quillet::Error(refused_challenge_text(
                    triggered->error ? challenge_error_reason(*triggered->error)
                                     : std::string("Validation failed and no error found")))});
            if (triggered->error) {
                if (on_error)
                    on_error(*triggered->error);
                watched.error = triggered->error;
            }
        } else {
            const bool busy = quillet::is_server_busy(triggered.error());
            // Refused for the account, a read would be refused the same way.
            if (is_refused_account_error(triggered.error()) || stop())
                return unexpected(ValidationEnd{std::move(triggered).error()});
            // The challenge may have left "pending" since the authorization was read: another
            // order of the account has just had the name validated, or is having it validated.
            // One read of the authorization tells.
            log_warn("the authority refused the answer to the challenge {}: {}; reading its authorization",
                     challenge.challenge.url, triggered.error().text());
            auto read = quillet::fetch_authorization(account, challenge.authorization_url);
            if (!read)
                return unexpected(ValidationEnd{std::move(triggered).error(), busy});
            if (authorization_state(read->authorization) == AuthorizationState::Valid)
                return {};
            const auto& challenges = read->authorization.challenges;
            const auto same = std::find_if(challenges.begin(), challenges.end(), [&](const quillet::ApiChallenge& c) {
                return c.url == challenge.challenge.url;
            });
            if (same == challenges.end() || !challenge_already_answered(*same))
                return unexpected(ValidationEnd{std::move(triggered).error(), busy});
        }
    }
    if (await_check)
        await_check();

    auto polled = quillet::poll_authorization(account, challenge.authorization_url, timing.poll_interval,
                                              timing.poll_timeout, pacing, &watched);
    if (!polled)
        return unexpected(ValidationEnd{std::move(polled).error()});
    if (polled->status == "valid")
        return {};
    return unexpected(
        ValidationEnd{quillet::Error(refused_challenge_text(refused_reason(*polled, challenge.challenge.url)))});
}

// One authorization, from the local look at its proof to the authority's judgement. `stop` says
// that the job was canceled or that an authorization before this one failed (which makes this
// one's outcome irrelevant); both end the work at its next check point with ERR_CANCELED.
Result<void> validate_one(const quillet::AcmeAuthorization& authorization, std::size_t index, IssueJob& job,
                          ChallengeServer* server, const FlowOptions& options, const std::function<bool()>& stop,
                          std::optional<quillet::Error>& account_refusal)
{
    // The requests of this thread end as soon as `stop` says so.
    http::AbortScope abort(stop);
    if (stop())
        return unexpected(BackendError::canceled());
    const bool http01 = job.request.challenge_type == "http01";
    const std::string& identifier = authorization.authorization.identifier.value;
    const std::uint8_t base = authorization_progress_base(index);
    const std::uint8_t validated_percent = base + (http01 ? 5 : 6);

    switch (authorization_state(authorization.authorization)) {
    case AuthorizationState::Valid:
        // Nothing was published for it, and it may not even offer the challenge type of this job.
        return report_progress(job, JobStage::Validated, validated_percent, validated_message(identifier));
    case AuthorizationState::Refused:
        return unexpected(refused_authorization_error(authorization.authorization));
    case AuthorizationState::Pending:
        break;
    }

    std::optional<quillet::AcmeChallenge> challenge;
    if (http01) {
        challenge = quillet::find_http_challenge(authorization);
        if (!challenge)
            return unexpected(unsupported("该域名不支持 HTTP 验证"));
        if (!server)
            return unexpected(BackendError::internal("http01 validation without a challenge server"));
        const std::string host = strip_wildcard_prefix(identifier);
        auto checked = options.self_check(*server, host, challenge->challenge.token, k_public_http_port, stop);
        if (!checked && checked.error().code() == ErrorCode::Canceled)
            return unexpected(std::move(checked).error());
        std::string message;
        if (checked) {
            message = fmt::format("等待 Let's Encrypt 验证 {}…", identifier);
        } else {
            // Only a warning: the authority may reach the name by a road this machine
            // cannot see (a forwarded port, a proxy in front of it).
            log_warn("http01 self-check failed for {}: {}", identifier, checked.error().message());
            message = fmt::format("本机自检未通过（{}），继续等待 Let's Encrypt 验证 {}…",
                                  checked.error().message(), identifier);
        }
        if (auto reported = report_progress(job, JobStage::ValidationInProgress, base + 3, std::move(message));
            !reported)
            return reported;
    } else {
        challenge = quillet::find_dns_challenge(authorization);
        if (!challenge)
            return unexpected(unsupported("该域名不支持 DNS 验证"));
        const std::string record_name = challenge_record_name(identifier);
        auto value = quillet::dns_challenge_value(*challenge);
        if (!value)
            return unexpected(classify_acme_error(value.error().text(), "生成验证内容失败"));
        const auto limit = std::chrono::ceil<std::chrono::seconds>(options.timing.propagation.deadline);
        if (auto reported = report_progress(job, JobStage::ValidationInProgress, base + 2, "等待 DNS 记录生效…", {},
                                            static_cast<std::uint32_t>(limit.count()));
            !reported)
            return reported;
        auto visible = wait_txt_propagation(record_name, *value, stop, options.timing.propagation);
        if (!visible)
            return visible;
        if (auto reported = report_progress(job, JobStage::ValidationInProgress, base + 4,
                                            fmt::format("等待 Let's Encrypt 验证 {}…", identifier));
            !reported)
            return reported;
    }

    if (stop())
        return unexpected(BackendError::canceled());
    // A poll right after the trigger finds the authority still on its way to our responder; the
    // first poll waits until the responder has answered a fetch of the token that came after the
    // trigger (our own self-check came before it), for at most the first pause of the schedule.
    std::function<void()> await_check;
    if (http01) {
        const std::string& token = challenge->challenge.token;
        const std::uint64_t mark = challenge_connections_accepted(*server);
        await_check = [server, &token, mark] {
            if (wait_challenge_token_answered(*server, token, mark, quillet::kFirstPollPause))
                sleep_for(quillet::kDecisionAllowance);
        };
    }
    // The authority's reason while the challenge waits, shown with the job's status.
    const std::uint8_t waiting_percent = base + (http01 ? 3 : 4);
    auto on_error = [&job, &identifier, waiting_percent](const quillet::ApiProblem& problem) {
        (void)report_progress(job, JobStage::ValidationInProgress, waiting_percent,
                              fmt::format("等待 Let's Encrypt 验证 {}…（证书颁发机构暂未通过：{}）", identifier,
                                          problem.detail.value_or(problem.type)));
    };
    if (auto validated = trigger_and_poll(*challenge, options.timing, stop, await_check, on_error); !validated) {
        const quillet::Error& error = validated.error().error;
        // A poll ended early or a request cut off by the stop says nothing about the name.
        if (stop())
            return unexpected(BackendError::canceled());
        // Refused for the account, the request says nothing about the name.
        if (is_refused_account_error(error)) {
            account_refusal = error;
            return unexpected(refused_account_error(error));
        }
        if (validated.error().trigger_busy) {
            log_error("ACME error: {}", error.text());
            return unexpected(BackendError(ErrorCode::AcmeConnection,
                                           fmt::format("证书颁发机构繁忙，未能提交 {} 的验证，请稍后重试", identifier))
                                  .with_detail(error.text()));
        }
        return unexpected(classify_acme_error(error.text(), validation_failed_context(identifier)));
    }

    if (http01)
        remove_challenge_token(*server, challenge->challenge.token);
    return report_progress(job, JobStage::Validated, validated_percent, validated_message(identifier));
}

}  // namespace

AuthorizationState authorization_state(const quillet::ApiAuth& authorization)
{
    const std::string status = authorization.status.value_or("pending");
    if (status == "valid")
        return AuthorizationState::Valid;
    if (status == "invalid" || status == "deactivated" || status == "expired" || status == "revoked")
        return AuthorizationState::Refused;
    return AuthorizationState::Pending;
}

BackendError refused_authorization_error(const quillet::ApiAuth& authorization)
{
    return classify_acme_error(refused_authorization_text(authorization),
                               validation_failed_context(authorization.identifier.value));
}

std::optional<BackendError> first_refused_authorization(const std::vector<quillet::AcmeAuthorization>& authorizations)
{
    for (const auto& authorization : authorizations)
        if (authorization_state(authorization.authorization) == AuthorizationState::Refused)
            return refused_authorization_error(authorization.authorization);
    return std::nullopt;
}

std::string challenge_error_reason(const quillet::ApiProblem& error)
{
    return fmt::format("Failed: {}", error.detail.value_or(error.type));
}

std::string refused_authorization_reason(const quillet::ApiAuth& authorization)
{
    for (const auto& challenge : authorization.challenges)
        if (challenge.error)
            return challenge_error_reason(*challenge.error);
    return "Validation failed and no error found";
}

Result<void> validate_challenges(const std::vector<quillet::AcmeAuthorization>& authorizations, IssueJob& job,
                                 ChallengeServer* server, const FlowOptions& options,
                                 std::optional<quillet::Error>* account_refusal)
{
    const std::size_t count = authorizations.size();
    std::vector<Result<void>> outcomes(count);
    std::vector<std::optional<quillet::Error>> refusals(count);
    std::atomic<std::size_t> next{0};
    // The lowest position that has failed so far; `count` while none has.
    std::atomic<std::size_t> first_failed{count};
    const std::shared_ptr<Flag> cancel = job.cancel_flag;

    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            // Only the first failure in the authorizations' order is reported, so once one has
            // failed, those after it need not go on; those before it still may fail first.
            auto stop = [&, i] { return (cancel && cancel->load()) || first_failed.load() < i; };
            try {
                outcomes[i] = validate_one(authorizations[i], i, job, server, options, stop, refusals[i]);
            } catch (const std::exception& e) {
                outcomes[i] = unexpected(BackendError::internal(std::string("validation failed: ") + e.what()));
            }
            if (outcomes[i])
                continue;
            std::size_t lowest = first_failed.load();
            while (i < lowest && !first_failed.compare_exchange_weak(lowest, i)) {
            }
        }
    };

    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(count, k_parallel_validations); ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer workers: the ones there are take the remaining authorizations.
            break;
        }
    }
    work();
    for (auto& helper : helpers)
        helper.join();

    for (std::size_t i = 0; i < count; ++i) {
        if (outcomes[i])
            continue;
        if (account_refusal)
            *account_refusal = std::move(refusals[i]);
        return std::move(outcomes[i]);
    }
    return {};
}

}  // namespace ombri
