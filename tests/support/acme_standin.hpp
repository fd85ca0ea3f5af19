// A small ACME authority over HTTPS on 127.0.0.1 that the tests control: it speaks enough of
// RFC 8555 for one issuance (directory, nonces, account, order, authorizations, challenge
// trigger, finalize, certificate) without checking signatures or proofs, signs what the request
// asks for with a root of its own, and lets a test change one answer at a time to play an
// authority that answers wrongly. As an authority must, it takes each nonce once (a signed
// request with a nonce it has seen before gets badNonce), finalizes an order only once it is ready
// and only once (a finalize before or after gets orderNotReady), and keeps an account per key,
// which a test may close. Each connection is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {

// The certificate the authority hands out for a finalize request.
struct StandinLeaf {
    // The leaf's DNS names; those of the request when not given.
    std::optional<std::vector<std::string>> names;
    // A key of the authority's own instead of the request's.
    bool other_key = false;
    // Validity, counted from the moment of issuance.
    std::chrono::seconds not_before{-std::chrono::hours(1)};
    std::chrono::seconds not_after{std::chrono::hours(24 * 90)};
    // The issuer's certificate first, then the leaf.
    bool issuer_first = false;
    // PEM text sent before the chain.
    std::string before_chain;
    // The whole chain sent in place of the stand-in's own (and of everything above), made by the
    // test for the request's public key (PEM) and DNS names.
    std::function<std::string(const std::string& public_key_pem, const std::vector<std::string>& names)> chain;
};

// A request the authority acts on and then drops its connection for, without an answer: the
// first request of that method and path ("POST /finalize", as requests() lists it).
struct StandinDrop {
    std::string request;
    // Reset (RST) instead of closed.
    bool reset = false;
};

// An answer a test puts in place of the authority's own.
struct StandinReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Sent as Retry-After when not empty.
    std::string retry_after;
    // Sent without a Replay-Nonce when false.
    bool nonce = true;

    // A problem document of `type` (after "urn:ietf:params:acme:error:").
    static StandinReply problem(int status, const std::string& type, const std::string& detail,
                                std::string retry_after = {});
};

// How the certificate URL sends the issued chain at one of its reads.
enum class ChainSending {
    whole,
    // Half of its bytes under the whole chain's Content-Length, and the connection closes.
    cut_off,
    // Its first half as the whole body, Content-Length and all.
    halved,
    // A byte at a time, StandinAnswers::trickle_pause apart.
    trickled,
};

// How the authority decides a challenge it is told to validate.
struct StandinDecision {
    // "valid": the authorization turns valid; "pending": the challenge stays pending with `error`
    // (the authority will try again when told again); "invalid": the challenge is refused with
    // `error` while the authorization reads "pending", as some authorities leave it.
    std::string status = "valid";
    json::Json error = nullptr;
};

// What a test may change in the authority's answers. Every hook sees the record about to be sent
// and may change it.
struct StandinAnswers {
    // "valid": authorizations validated earlier, which need no proof; "pending": valid once
    // their challenge is triggered.
    std::string authorization_status = "valid";
    std::function<void(json::Json& order)> order;
    std::function<void(json::Json& authorization, std::size_t index)> authorization;
    StandinLeaf leaf;
    // Connections stay open for the next request instead of closing after each answer.
    bool keep_alive = false;
    std::vector<StandinDrop> drops;
    // How long after its last authorization turned valid the order turns ready; until then it
    // reads "pending" and a finalize request is refused as orderNotReady.
    std::chrono::milliseconds ready_delay{0};
    // How a newAccount request for the key of a closed account (close_accounts) is answered:
    // refused as unauthorized, or with the account and its closed status.
    bool closed_account_refused = true;
    // Answers in place of the authority's own: called with each request as requests() lists it
    // and how many times it has come so far (1 for the first), before the authority acts on it;
    // an answer given is sent instead, and the request is not acted on.
    std::function<std::optional<StandinReply>(const std::string& request, std::size_t nth)> reply;
    // The same, after the authority has acted on the request: what it did stands, and the answer
    // given is sent in place of its own.
    std::function<std::optional<StandinReply>(const std::string& request, std::size_t nth)> reply_after;
    // The first request of that method and path closes every account ("deactivated") before it
    // is answered, so that it is refused as signed for a closed account.
    std::string close_accounts_at;
    // How long after the order turned ready a finalize request is still refused as orderNotReady,
    // while the order reads "ready".
    std::chrono::milliseconds finalize_refused_while_ready{0};
    // How the certificate URL sends the chain at each of its reads (counted from 1); whole when
    // not given.
    std::function<ChainSending(std::size_t nth)> chain_sending;
    std::chrono::milliseconds trickle_pause{100};
    // How the authority decides the challenge of the authorization at `index` the `nth` time it
    // is told to validate it (1 for the first); valid at once when not given. The decision shows
    // in the answer to the trigger and in every read of the authorization.
    std::function<StandinDecision(std::size_t index, std::size_t nth)> challenge;
    // How long the answer of a newAccount request that made an account waits after it was made.
    std::chrono::milliseconds registration_answer_delay{0};
};

class AcmeStandin {
public:
    explicit AcmeStandin(StandinAnswers answers = {});
    ~AcmeStandin();
    AcmeStandin(const AcmeStandin&) = delete;
    AcmeStandin& operator=(const AcmeStandin&) = delete;

    std::string directory_url() const { return url("/dir"); }
    // The root of the authority's HTTPS certificate, for OMBRI_ACME_CA_FILE.
    const std::filesystem::path& https_root_file() const { return m_root_file; }
    std::string url(const std::string& path) const;

    // Method and path of every request so far, such as "POST /authz/0".
    std::vector<std::string> requests() const;
    // The DNS names of each certificate request received, in the request's order.
    std::vector<std::vector<std::string>> csr_names() const;
    // The nonce of every signed request received, in order, reused ones too.
    std::vector<std::string> nonces() const;

    // Closes every account registered so far with `status` ("deactivated" or "revoked"): a
    // request signed for one of them is refused as unauthorized, "Account is not valid, has
    // status ...", and so is (or is answered, by closed_account_refused) a newAccount request
    // with its key.
    void close_accounts(const std::string& status);
    // From now on a newAccount request for a key the authority does not know is refused as
    // unauthorized with `detail`.
    void refuse_registrations(std::string detail);
    // Forgets every account registered so far, as an authority whose account database was
    // reset: a request signed for one of them is answered 500 with the body "{}" (as one
    // authority answers it), a newAccount request with onlyReturnExisting for its key is refused
    // as accountDoesNotExist, and a newAccount request registers the key anew.
    void forget_accounts();
    // The accounts registered so far.
    std::size_t accounts() const;
    // From now on the directory gives `path` as its newOrder URL; the one before answers 404.
    void move_order_url(std::string path);

private:
    struct Tls;
    void serve();
    enum class Served { answered, ended, dropped };
    void connection(int fd);
    // Reads one request from the connection (`pending` holds what was read beyond the last one)
    // and answers it, or drops the connection.
    Served answer(SSL* ssl, int fd, std::string& pending);

    StandinAnswers m_answers;
    TempDir m_dir;
    std::filesystem::path m_root_file;
    std::unique_ptr<Tls> m_tls;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::vector<std::string>> m_csr_names;
    std::vector<std::string> m_nonces;
    std::size_t m_answers_sent = 0;
    std::vector<bool> m_dropped;
    std::vector<int> m_open;
    std::vector<std::thread> m_connections;
    bool m_stopping = false;
    // The order as the authority holds it.
    std::vector<json::Json> m_identifiers;
    std::vector<bool> m_validated;
    // By authorization: the challenge's status and error while it is not valid, and how many
    // times it was told to validate.
    std::vector<std::pair<std::string, json::Json>> m_challenge_states;
    std::vector<std::size_t> m_challenge_answers;
    // When the order turns ready, once every authorization is valid.
    std::chrono::steady_clock::time_point m_ready_at;
    std::optional<std::string> m_chain;
    // By their number less one: the key (its JWK as sent) and the status of each account.
    std::vector<std::pair<std::string, std::string>> m_accounts;
    std::string m_refused_registration;
    std::map<std::string, std::size_t> m_seen;
    bool m_closed_at_request = false;
    std::string m_order_path = "/order";
    std::thread m_thread;
};

}  // namespace ombri::test
