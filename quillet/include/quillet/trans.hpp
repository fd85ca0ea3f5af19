// Nonces and signed requests: the pool of nonces handed out by the authority, and the signed
// POST with its retries after a rejected nonce or signature.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/akey.hpp"
#include "quillet/error.hpp"
#include "quillet/req.hpp"

namespace quillet {

inline constexpr std::size_t kNoncePoolSize = 10;

// How long one signed request goes on retrying. A badNonce answer carries a fresh nonce, so it
// is retried at once with that nonce for as long as the budget lasts: an authority that rejects
// nine nonces in ten still gets through within a few dozen quick attempts. A rejected
// signature is not the nonce's fault and is retried only a few times.
struct RetryLimits {
    std::chrono::steady_clock::duration budget = std::chrono::seconds(10);
    int signature_attempts = 4;
    // The clock that the budget is measured on (tests move their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class NoncePool {
public:
    explicit NoncePool(std::string nonce_url) : m_nonce_url(std::move(nonce_url)) {}

    const std::string& nonce_url() const { return m_nonce_url; }

    // The oldest kept nonce, if any.
    std::optional<std::string> pop();
    // Appends at the newest end, dropping the oldest beyond the bound.
    void push(std::string nonce);
    // Removes that nonce when it is still kept; false when another request took it meanwhile.
    bool take(const std::string& nonce);
    std::size_t size() const;

private:
    const std::string m_nonce_url;
    mutable std::mutex m_mutex;
    std::deque<std::string> m_nonces;
};

struct AcmeTransport {
    std::optional<std::string> key_id;
    PrivateKey key;
    std::shared_ptr<NoncePool> pool;
};

// A kept nonce, or a fresh one from the newNonce URL (used at once, never kept). A missing or
// unreadable "replay-nonce" fails with "Missing header: replay-nonce".
Result<std::string> take_nonce(NoncePool& pool);
// Keeps the nonce of a signed request's answer, when it carries a readable one.
void store_nonce(NoncePool& pool, const HttpResult& result);

// Signs and posts `payload` (the JSON string "" for a POST-as-GET) and returns the 2xx response
// with its headers and unread body. When the limits run out, the last rejection is the error.
Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form = JwsForm::Kid);
Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form, const RetryLimits& limits);
Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url);

}  // namespace quillet
