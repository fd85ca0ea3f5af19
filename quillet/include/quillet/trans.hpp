// Nonces and signed requests: the pool of nonces handed out by the authority, and the signed
// POST with its retries after a rejected nonce or signature, or an answer lost with its connection.
#pragma once

#include "layer/domain.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/akey.hpp"
#include "quillet/error.hpp"
#include "quillet/req.hpp"
#include "common/waits.hpp"

namespace quillet {

inline constexpr std::size_t kNoncePoolSize = 10;
// The longest Replay-Nonce value taken. An authority's nonce is a few dozen base64url
// characters; a longer value, like one outside that alphabet, is no nonce (RFC 8555 section
// 6.5.1) and is ignored.
inline constexpr std::size_t kMaxNonceBytes = 512;

// How long one signed request goes on retrying. A badNonce answer carries a fresh nonce, so it
// is retried at once with that nonce while the budget and the count of attempts last: an
// authority that rejects nine nonces in ten gets a request through in ten attempts on average,
// and in 150 all but once in seven million, while one that rejects every nonce is given up on
// after 150 requests however fast it answers. A rejected signature is not the nonce's fault and
// is retried only a few times.
struct RetryLimits {
    std::chrono::steady_clock::duration budget = std::chrono::seconds(10);
    int attempts = 150;
    int signature_attempts = 4;
    // A request whose connection broke before its answer came may have been taken: it is signed
    // again with a fresh nonce and sent on a new connection, up to this many sends in all. One
    // that must not be repeated blindly (finalize) is sent once, and its caller asks the
    // authority what became of it.
    int lost_answer_attempts = 3;
    // How long each send may take, its request for a fresh nonce included.
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    // The clock that the budget is measured on (tests move their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Also what the requests made through it share of their authority: the URL of fresh nonces and
// the roots its HTTPS is checked against.
class NoncePool {
public:
    explicit NoncePool(std::string nonce_url, Trust trust = {})
        : m_nonce_url(std::move(nonce_url)), m_trust(std::move(trust))
    {
    }

    const std::string& nonce_url() const { return m_nonce_url; }
    const Trust& trust() const { return m_trust; }

    // The oldest kept nonce, if any.
    std::optional<std::string> pop();
    // The oldest kept nonce; while there is none but other signed requests of this pool are on
    // their way, waits up to `limit` for one of their answers to bring one. Concurrent requests
    // (the names of one order) then live on each other's nonces instead of asking for new ones.
    std::optional<std::string> pop_or_wait(std::chrono::milliseconds limit);
    // Appends at the newest end, dropping the oldest beyond the bound.
    void push(std::string nonce);
    // Removes that nonce when it is still kept; false when another request took it meanwhile.
    bool take(const std::string& nonce);
    std::size_t size() const;

    // Counts one attempt of a signed request, from taking its nonce until its answer's nonce is
    // stored, as on its way.
    class InFlight {
    public:
        explicit InFlight(NoncePool& pool);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        NoncePool& m_pool;
    };

private:
    std::optional<std::string> pop_locked();

    const std::string m_nonce_url;
    const Trust m_trust;
    mutable std::mutex m_mutex;
    ombri::Condition m_changed;
    std::deque<std::string> m_nonces;
    int m_in_flight = 0;
    // The attempts among them that are waiting in pop_or_wait, bringing no nonce back yet.
    int m_waiting = 0;
};

// How long a request waits for the nonce of another one's answer before asking for its own.
inline constexpr std::chrono::milliseconds kNonceWaitLimit{2000};

struct AcmeTransport {
    std::optional<std::string> key_id;
    PrivateKey key;
    std::shared_ptr<NoncePool> pool;
};

// The response's Replay-Nonce when it is one: base64url, not empty, at most kMaxNonceBytes.
std::optional<std::string> usable_nonce(const HttpResponse& response);

// A kept nonce (or one that a request on its way brings back within kNonceWaitLimit), or a
// fresh one from the newNonce URL (used at once, never kept). A newNonce answer that refuses
// (not 2xx) and carries no nonce fails as that refusal, with its status and Retry-After; a 2xx
// one whose "replay-nonce" is missing, or is no nonce (usable_nonce), fails with "Missing header:
// replay-nonce". The request for a fresh one takes at most `timeout`.
Result<std::string> take_nonce(NoncePool& pool, std::chrono::milliseconds timeout = kRequestTimeout);
// Keeps the nonce of a signed request's answer, when it carries a usable one.
void store_nonce(NoncePool& pool, const HttpResult& result);

// Signs and posts `payload` (the JSON string "" for a POST-as-GET) and returns the 2xx response
// with its headers and unread body. When the limits run out, the last rejection is the error.
// Every send is signed anew with a nonce of its own: no signed body goes out twice.
Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form = JwsForm::Kid);
Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form, const RetryLimits& limits);
Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url);
Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url, const RetryLimits& limits);

// Whether a signed request failed because its connection broke before the answer came.
bool is_lost_answer(const Error& error);

}  // namespace quillet
