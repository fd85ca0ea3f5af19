/*
 * Sends JWS-signed POSTs to an ACME authority and keeps the replay nonces they need. NoncePool
 * holds nonces from earlier answers and counts requests in flight, so a thread can wait for one to
 * come back instead of asking for a fresh nonce. take_nonce falls back to a HEAD on the pool's
 * nonce URL, and store_nonce files every answer's nonce. signed_post loops over nonce, signature,
 * send and classification, retrying on badNonce, on a signature rejection and on lost answers,
 * within the counts and time budget of RetryLimits.
 */
#include "quillet/trans.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "log_internal.hpp"

namespace quillet {
namespace {

constexpr std::string_view kTarget = "quillet::trans";

bool is_bad_nonce(const ApiProblem& problem)
{
    return problem.type == "urn:ietf:params:acme:error:badNonce";
}

bool is_bad_signature(const ApiProblem& problem)
{
    // Both the current and the older URN count, but only with this exact detail text; any other
    // malformed problem is final.
    return (problem.type == "urn:ietf:params:acme:error:malformed" || problem.type == "urn:acme:error:malformed") &&
           problem.detail && *problem.detail == "JWS verification error";
}

// The text of a transport failure of a signed request, as response_to_problem words it.
constexpr std::string_view kTransportProblem = "httpReqError: ";

}  // namespace

std::optional<std::string> usable_nonce(const HttpResponse& response)
{
    const std::string* value = response.header("replay-nonce");
    // The value must be non-empty, no longer than kMaxNonceBytes, and base64url; anything else
    // counts as no nonce.
    if (!value || value->empty() || value->size() > kMaxNonceBytes || !ombri::is_base64url(*value))
        return std::nullopt;
    return *value;
}

std::optional<std::string> NoncePool::pop()
{
    std::lock_guard lock(m_mutex);
    return pop_locked();
}

std::optional<std::string> NoncePool::pop_locked()
{
    // Callers must hold m_mutex.
    if (m_nonces.empty())
        return std::nullopt;
    std::string nonce = std::move(m_nonces.front());
    m_nonces.pop_front();
    return nonce;
}

std::optional<std::string> NoncePool::pop_or_wait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    if (m_nonces.empty()) {
        ++m_waiting;
        // Others that wait may now see that nobody is left to bring a nonce.
        m_changed.notify_all();
        // The thread waits until a nonce arrives, the limit passes, or every request in flight
        // belongs to a waiting thread. A caller of signed_post is itself in flight, so a lone
        // thread finds 1 <= 1 and gives up at once; with one other thread posting, it waits for
        // that answer.
        m_changed.wait_for(lock, limit, [this] { return !m_nonces.empty() || m_in_flight <= m_waiting; });
        --m_waiting;
    }
    // This can still be empty after the wait, and the caller then fetches its own nonce.
    return pop_locked();
}

void NoncePool::push(std::string nonce)
{
    {
        std::lock_guard lock(m_mutex);
        m_nonces.push_back(std::move(nonce));
        // Only the newest kNoncePoolSize nonces are kept; the oldest go first.
        while (m_nonces.size() > kNoncePoolSize)
            m_nonces.pop_front();
    }
    m_changed.notify_one();
}

NoncePool::InFlight::InFlight(NoncePool& pool) : m_pool(pool)
{
    std::lock_guard lock(m_pool.m_mutex);
    ++m_pool.m_in_flight;
}

NoncePool::InFlight::~InFlight()
{
    {
        std::lock_guard lock(m_pool.m_mutex);
        --m_pool.m_in_flight;
    }
    // Waiters give up on an answer that brought no nonce and ask for their own.
    m_pool.m_changed.notify_all();
}

// Removes one given nonce. It returns false if another thread already took it or trimming dropped
// it, so a nonce is handed out at most once.
bool NoncePool::take(const std::string& nonce)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_nonces.begin(), m_nonces.end(), nonce);
    if (it == m_nonces.end())
        return false;
    m_nonces.erase(it);
    return true;
}

std::size_t NoncePool::size() const
{
    std::lock_guard lock(m_mutex);
    return m_nonces.size();
}

Result<std::string> take_nonce(NoncePool& pool, std::chrono::milliseconds timeout)
{
    // The pooled nonce or the HEAD result is returned to the caller, not pushed into the pool.
    if (auto kept = pool.pop_or_wait(kNonceWaitLimit)) {
        detail::log(LogLevel::Trace, kTarget, [] { return std::string("Use previous nonce"); });
        return std::move(*kept);
    }
    detail::log(LogLevel::Debug, kTarget, [] { return std::string("Request new nonce"); });
    auto result = http_head(pool.nonce_url(), pool.trust(), timeout);
    if (!result)
        return fail(std::move(result).error());
    // A value that is no nonce would only earn a badNonce answer.
    auto nonce = usable_nonce(*result);
    if (nonce)
        return std::move(*nonce);
    // A refusal (a busy authority) says more than the header it left out, and the caller may
    // wait as the answer asks and try again.
    const int status = result->status;
    std::optional<std::string> retry_after = readable_header(*result, "retry-after");
    // A 2xx answer is no refusal, so it falls through to the missing-header failure; any other
    // status becomes an error carrying that status and Retry-After.
    if (auto refused = response_to_problem(std::move(result)); !refused)
        return ombri::unexpected(Error(format_problem(refused.error())).answered(status, std::move(retry_after)));
    return fail("Missing header: replay-nonce");
}

void store_nonce(NoncePool& pool, const HttpResult& result)
{
    // A failed request, or an answer without the header, leaves the pool unchanged.
    if (!result || !result->header("replay-nonce"))
        return;
    detail::log(LogLevel::Trace, kTarget, [] { return std::string("Extract nonce"); });
    // A value that is no nonce is ignored: the next request takes a kept one or a fresh one.
    if (auto nonce = usable_nonce(*result))
        pool.push(std::move(*nonce));
}

Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form)
{
    return signed_post(transport, url, payload, form, RetryLimits{});
}

Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form, const RetryLimits& limits)
{
    const std::string payload_json = ombri::json::dump(payload);
    const auto started = limits.now();
    int attempts = 0;
    int signature_attempts = 0;
    int lost_answers = 0;
    // The nonce that the last rejection handed out: the freshest one there is.
    std::optional<std::string> fresh;
    for (;;) {
        std::optional<NoncePool::InFlight> in_flight;
        // Counted before the nonce is taken, so that take_nonce's waiting sees this thread as a
        // request in flight.
        in_flight.emplace(*transport.pool);
        // The nonce from the last badNonce answer is used only if this thread can still remove it
        // from the pool; otherwise the usual pool or HEAD path applies.
        Result<std::string> nonce = fresh && transport.pool->take(*fresh) ? Result<std::string>(std::move(*fresh))
                                                                          : take_nonce(*transport.pool,
                                                                                       limits.request_timeout);
        fresh.reset();
        if (!nonce)
            return ombri::unexpected(std::move(nonce).error());
        auto body = build_jws(transport, url, *nonce, payload_json, form);
        if (!body)
            return ombri::unexpected(std::move(body).error());
        detail::log(LogLevel::Debug, kTarget, [&] { return "Call endpoint " + url; });
        HttpResult result = http_post_jose(url, *body, transport.pool->trust(), limits.request_timeout);
        store_nonce(*transport.pool, result);
        // Released after store_nonce, so waiters woken by the release already find this answer's
        // nonce in the pool.
        in_flight.reset();
        std::optional<std::string> answered_nonce = result ? usable_nonce(*result) : std::nullopt;
        const bool lost = !result && ombri::http::is_lost_answer(result.error());
        const int status = result ? result->status : 0;
        std::optional<std::string> retry_after = result ? readable_header(*result, "retry-after") : std::nullopt;
        auto response = response_to_problem(std::move(result));
        if (response)
            return std::move(*response);
        ApiProblem problem = std::move(response).error();
        // The refusal as the caller sees it, with the answer's status and wish of a later try.
        auto refused = [&] {
            return ombri::unexpected(Error(format_problem(problem)).answered(status, std::move(retry_after)));
        };
        if (lost) {
            // A lost answer is retried without reading any problem. Because of the ||, reaching
            // the lost-answer limit returns before attempts is counted.
            if (++lost_answers >= limits.lost_answer_attempts || ++attempts >= limits.attempts ||
                limits.now() - started >= limits.budget)
                return fail(format_problem(problem));
            detail::log(LogLevel::Debug, kTarget, [&] { return "Retrying on: " + format_problem(problem); });
            continue;
        }
        const bool bad_nonce = is_bad_nonce(problem);
        // Any other problem, including a transport failure that is not a lost answer, is returned
        // at once with its status.
        if (!bad_nonce && !is_bad_signature(problem))
            return refused();
        if (!bad_nonce && ++signature_attempts >= limits.signature_attempts)
            return refused();
        // Example with attempts set to 3: the first and second badNonce raise the count to 1 and 2
        // and retry, and the third reaches 3 and is returned, so at most three requests go out.
        if (++attempts >= limits.attempts || limits.now() - started >= limits.budget)
            return refused();
        if (bad_nonce) {
            detail::log(LogLevel::Debug, kTarget, [] { return std::string("Retrying on bad nonce"); });
            // If the rejection carried no usable nonce, fresh stays empty and the next round takes
            // one as usual.
            fresh = std::move(answered_nonce);
        } else {
            detail::log(LogLevel::Debug, kTarget, [&] { return "Retrying on: " + format_problem(problem); });
        }
    }
}

Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url)
{
    // An empty-string payload in the Kid form.
    return signed_post(transport, url, Json(""), JwsForm::Kid);
}

Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url, const RetryLimits& limits)
{
    return signed_post(transport, url, Json(""), JwsForm::Kid, limits);
}

bool is_lost_answer(const Error& error)
{
    const std::string& text = error.text();
    // Recognises the error that signed_post returns on its last lost answer, which format_problem
    // writes as "httpReqError: " followed by the transport's text.
    return text.starts_with(kTransportProblem) &&
           ombri::http::is_lost_answer(std::string_view(text).substr(kTransportProblem.size()));
}

}  // namespace quillet
