// Nonces and signed requests: the pool of nonces handed out by the authority, and the signed
// POST with its retries after a rejected nonce or signature.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/akey.hpp"
#include "quillet/error.hpp"
#include "quillet/req.hpp"

namespace quillet {

inline constexpr std::size_t kNoncePoolSize = 10;
// A rejected nonce or signature is retried, but not for ever: an authority that rejects half of
// all nonces still gets through with this many attempts in all but one call in 65,000.
inline constexpr int kSignedPostAttempts = 16;
inline constexpr std::chrono::milliseconds kRetryPause{50};

class NoncePool {
public:
    explicit NoncePool(std::string nonce_url) : m_nonce_url(std::move(nonce_url)) {}

    const std::string& nonce_url() const { return m_nonce_url; }

    // The oldest kept nonce, if any.
    std::optional<std::string> pop();
    // Appends at the newest end, dropping the oldest beyond the bound.
    void push(std::string nonce);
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
// with its headers and unread body.
Result<HttpResponse> signed_post(const AcmeTransport& transport, const std::string& url, const Json& payload,
                                 JwsForm form = JwsForm::Kid);
Result<HttpResponse> post_as_get(const AcmeTransport& transport, const std::string& url);

}  // namespace quillet
