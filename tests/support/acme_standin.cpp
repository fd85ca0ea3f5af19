/*
 * Runs an HTTPS server on a loopback port that plays an ACME certificate authority for tests. The
 * constructor makes a test root, a server certificate and a listener, then serve() accepts
 * connections on its own thread and starts one thread per connection. Each connection thread reads
 * HTTP requests and passes them to answer(). answer() keeps all protocol state under m_mutex:
 * accounts, one current order, authorization and challenge state, the issued chain, seen nonces
 * and the request log. StandinAnswers hooks can replace replies, decide challenges, reshape
 * records or drop connections, the accessors copy recorded state out under the same mutex, and the
 * destructor shuts sockets before joining every thread.
 */
#include "support/acme_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/base64.hpp"
#include "common/openssl_owner.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {
namespace {

using Key = OpenSslOwner<EVP_PKEY, EVP_PKEY_free>;
using Cert = OpenSslOwner<X509, X509_free>;
using Request = OpenSslOwner<X509_REQ, X509_REQ_free>;
using Bio = OpenSslOwner<BIO, BIO_free>;
using Names = OpenSslOwner<GENERAL_NAMES, GENERAL_NAMES_free>;
using Context = OpenSslOwner<SSL_CTX, SSL_CTX_free>;
using Connection = OpenSslOwner<SSL, SSL_free>;

// Turns a failed OpenSSL or socket step into an exception naming that step.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("ACME stand-in: ") + what);
}

Key new_key()
{
    // Each call makes a fresh P-256 EC key.
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// What `write` puts into a memory BIO.
template <class Write>
std::string written_text(Write write, const char* what)
{
    // write must return 1 on success, as the OpenSSL PEM writers do; the bytes are copied out
    // before the BIO is freed.
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, what);
    char* data = nullptr;
    // BIO_get_mem_data gives a pointer into the BIO and its length, not a terminated string.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string public_key_pem(EVP_PKEY* key)
{
    return written_text([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); }, "public key PEM");
}

// Prefixes each name with "DNS:", the alt-name form TestCertificate is given here.
std::vector<std::string> dns_list(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& name : names)
        out.push_back("DNS:" + name);
    return out;
}

json::Json decoded_json(const std::string& text)
{
    // Bad base64, an empty decoding (the empty payload of a POST-as-GET) or bad JSON all give
    // null.
    auto bytes = base64url_decode(text);
    if (!bytes || bytes->empty())
        return nullptr;
    auto parsed = json::parse(std::string(bytes->begin(), bytes->end()));
    return parsed ? *parsed : json::Json(nullptr);
}

// A member of a flattened JWS body, decoded; null when it has none (the payload of a
// POST-as-GET).
json::Json jws_part(const std::string& body, const char* part)
{
    // A body that is not a JSON object, or lacks the member as a string, also gives null.
    auto jws = json::parse(body);
    if (!jws || !jws->is_object() || !jws->contains(part) || !(*jws)[part].is_string())
        return nullptr;
    return decoded_json((*jws)[part].get<std::string>());
}

std::string jws_nonce(const std::string& body)
{
    // Any missing piece gives an empty string, which answer() never counts as a reused nonce.
    const json::Json header = jws_part(body, "protected");
    return header.is_object() && header.contains("nonce") && header["nonce"].is_string()
               ? header["nonce"].get<std::string>()
               : std::string();
}


// One HTTP reply before it is written: an empty content_type, location or retry_after leaves that
// header out, and nonce adds a fresh Replay-Nonce.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;
    std::string retry_after;
    bool nonce = true;
};

Answer json_answer(const json::Json& value, int status = 200, std::string location = {})
{
    return Answer{status, json::dump(value), "application/json", std::move(location), "", true};
}

Answer replaced_answer(const StandinReply& reply)
{
    // A hook's reply never carries a Location header.
    return Answer{reply.status, reply.body, reply.content_type, "", reply.retry_after, reply.nonce};
}

Answer problem_answer(int status, const std::string& type, const std::string& detail)
{
    // Problem documents take the ACME error URN prefix and the problem+json content type.
    Answer reply = json_answer({{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}}, status);
    reply.content_type = "application/problem+json";
    return reply;
}

}  // namespace

StandinReply StandinReply::problem(int status, const std::string& type, const std::string& detail,
                                   std::string retry_after)
{
    // Builds the same problem document as problem_answer, for hooks, with an optional Retry-After.
    const json::Json document{{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}};
    return StandinReply{status, json::dump(document), "application/problem+json", std::move(retry_after), true};
}

struct AcmeStandin::Tls {
    TestAuthority root{"Stand-in Root"};
    Key server_key = new_key();
    Context context{SSL_CTX_new(TLS_server_method())};

    Tls()
    {
        const std::string server_pem =
            root.issue(public_key_pem(server_key.get()),
                       TestCertificate{.common_name = "127.0.0.1", .alt_names = {"IP:127.0.0.1", "DNS:localhost"},
                                       .not_after = std::chrono::hours(24)});
        // The issued PEM is read back as an X509 to load into the context; any failed step throws
        // from check.
        Bio bio(BIO_new_mem_buf(server_pem.data(), static_cast<int>(server_pem.size())));
        Cert server(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        check(context && server && SSL_CTX_use_certificate(context.get(), server.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(context.get(), server_key.get()) == 1,
              "TLS context");
    }
};

// m_dropped gets one flag per drop rule so that each rule fires once.
AcmeStandin::AcmeStandin(StandinAnswers answers)
    : m_answers(std::move(answers)), m_tls(std::make_unique<Tls>()), m_dropped(m_answers.drops.size(), false)
{
    // A TLS write to a client that has gone raises SIGPIPE, where a plain send does not.
    std::signal(SIGPIPE, SIG_IGN);
    // root.pem holds the root so a client can be set to trust the server's certificate.
    m_root_file = m_dir / "root.pem";
    write_file(m_root_file, m_tls->root.certificate_pem());
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left 0 so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(m_listener, 16) == 0 &&
              ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen on 127.0.0.1");
    // The serving thread starts last, once the listener and m_port are ready.
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

AcmeStandin::~AcmeStandin()
{
    {
        // m_stopping is set under the lock, so serve() closes any connection accepted after this
        // point instead of starting a thread for it.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Kept-alive connections wait for a next request that will not come.
        for (const int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    // Shutting the listener makes accept fail and serve() return; joining it first means
    // m_connections no longer grows while it is walked.
    m_thread.join();
    for (auto& connection : m_connections)
        connection.join();
}

std::string AcmeStandin::url(const std::string& path) const
{
    // Every URL uses the numeric loopback host and the chosen port, which the server certificate
    // names as an IP alt name.
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> AcmeStandin::requests() const
{
    // Each accessor returns a copy taken under m_mutex, because connection threads keep appending.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::vector<std::string>> AcmeStandin::csr_names() const
{
    std::lock_guard lock(m_mutex);
    return m_csr_names;
}

std::vector<std::string> AcmeStandin::nonces() const
{
    std::lock_guard lock(m_mutex);
    return m_nonces;
}

void AcmeStandin::close_accounts(const std::string& status)
{
    // Later requests signed by any existing account get 403 unauthorized with this status in the
    // detail.
    std::lock_guard lock(m_mutex);
    for (auto& account : m_accounts)
        account.second = status;
}

void AcmeStandin::refuse_registrations(std::string detail)
{
    // A non-empty detail makes registrations of new keys fail with 403 unauthorized; already known
    // keys are still found.
    std::lock_guard lock(m_mutex);
    m_refused_registration = std::move(detail);
}

void AcmeStandin::forget_accounts()
{
    // The account count stays the same, but requests signed for a forgotten account get a 500 with
    // an empty object.
    std::lock_guard lock(m_mutex);
    for (auto& account : m_accounts)
        account = {std::string(), "forgotten"};
}

std::size_t AcmeStandin::accounts() const
{
    std::lock_guard lock(m_mutex);
    return m_accounts.size();
}

void AcmeStandin::move_order_url(std::string path)
{
    std::lock_guard lock(m_mutex);
    // Changes both the newOrder URL in the directory and the path answer() treats as order
    // creation.
    m_order_path = std::move(path);
}

void AcmeStandin::serve()
{
    while (true) {
        // accept fails once the destructor shuts the listener, which ends the loop.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // The lock covers the stopping check and the registration of fd, so either the destructor
        // shuts this fd or this loop closes it.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_open.push_back(fd);
        // Each connection thread removes its fd from m_open under the lock before closing it, so
        // the destructor never shuts a descriptor that is already closed.
        m_connections.emplace_back([this, fd] {
            connection(fd);
            std::lock_guard closing(m_mutex);
            std::erase(m_open, fd);
            ::close(fd);
        });
    }
}

void AcmeStandin::connection(int fd)
{
    Connection ssl(SSL_new(m_tls->context.get()));
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake ends the connection with no reply.
    if (SSL_accept(ssl.get()) != 1)
        return;
    // pending carries bytes read past one request into the next one on a kept-alive connection.
    std::string pending;
    Served served = Served::answered;
    do
        served = answer(ssl.get(), fd, pending);
    while (served == Served::answered && m_answers.keep_alive);
    // A dropped connection skips the TLS close alert, so the client sees it cut off.
    if (served != Served::dropped)
        SSL_shutdown(ssl.get());
}

AcmeStandin::Served AcmeStandin::answer(SSL* ssl, int fd, std::string& pending)
{
    // Starts from leftover bytes and reads until the end of the headers.
    std::string data = std::exchange(pending, {});
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return Served::ended;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the header block is lowercased, to find header names; method and path come from the
    // original data so their case is kept.
    std::string head = data.substr(0, head_end);
    for (auto& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string method = data.substr(0, data.find(' '));
    const auto path_start = data.find(' ') + 1;
    const std::string path = data.substr(path_start, data.find(' ', path_start) - path_start);
    std::size_t content_length = 0;
    // 17 is the length of the searched text, so the number starts right after the colon; stoul
    // skips the spaces before it.
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        content_length = std::stoul(head.substr(at + 17));
    // A client waiting on 100-continue is told to go on before the body is read; 25 is the length
    // of that line.
    if (head.find("\r\nexpect: 100-continue") != std::string::npos)
        SSL_write(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    std::string body = data.substr(head_end + 4);
    while (body.size() < content_length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return Served::ended;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes beyond Content-Length belong to the next request.
    pending = body.substr(content_length);
    body.resize(content_length);

    Answer reply;
    std::string nonce;
    std::chrono::milliseconds answer_delay{0};
    ChainSending sending = ChainSending::whole;
    {
        std::lock_guard lock(m_mutex);
        const std::string request = method + " " + path;
        m_requests.push_back(request);
        // nth counts requests with the same method and path, from 1, and is passed to the hooks.
        const std::size_t nth = ++m_seen[request];
        // close_accounts_at deactivates every account once, the first time its request is seen and
        // before that request is answered.
        if (!m_answers.close_accounts_at.empty() && request == m_answers.close_accounts_at && !m_closed_at_request) {
            m_closed_at_request = true;
            for (auto& account : m_accounts)
                account.second = "deactivated";
        }
        // The reply hook is called for every request, but a reused nonce is checked first and wins
        // over its reply.
        std::optional<StandinReply> replaced = m_answers.reply ? m_answers.reply(request, nth) : std::nullopt;
        const json::Json payload = jws_part(body, "payload");
        const std::string used_nonce = method == "POST" ? jws_nonce(body) : std::string();
        // Only a POST carries a nonce, and one already seen in an earlier POST is a replay; every
        // POST's nonce is recorded, empty ones too.
        const bool reused_nonce = !used_nonce.empty() && std::find(m_nonces.begin(), m_nonces.end(), used_nonce) !=
                                                              m_nonces.end();
        if (method == "POST")
            m_nonces.push_back(used_nonce);
        const auto now = std::chrono::steady_clock::now();
        // The order is ready once every authorization is valid and the ready delay has passed;
        // with no identifiers it is never ready.
        const bool all_valid =
            !m_validated.empty() && std::find(m_validated.begin(), m_validated.end(), false) == m_validated.end();
        const bool ready = all_valid && now >= m_ready_at;
        const json::Json header = method == "POST" ? jws_part(body, "protected") : json::Json(nullptr);
        // The account a request is signed for, by its number less one; none for a key's own (jwk).
        std::optional<std::size_t> signer;
        if (header.is_object() && header.contains("kid") && header["kid"].is_string()) {
            const std::string kid = header["kid"].get<std::string>();
            const std::string prefix = url("/account/");
            if (kid.starts_with(prefix) && kid.size() > prefix.size()) {
                const std::size_t number = std::stoul(kid.substr(prefix.size()));
                if (number >= 1 && number <= m_accounts.size())
                    signer = number - 1;
            }
        }
        auto account_closed = [&](std::size_t index) {
            return problem_answer(403, "unauthorized",
                                  "Account is not valid, has status \"" + m_accounts[index].second + "\"");
        };
        auto order_record = [&] {
            json::Json order = json::Json::object();
            // The status follows the state: valid once a chain is issued, then ready, otherwise
            // pending; the order hook may rewrite the record last.
            order["status"] = m_chain ? "valid" : ready ? "ready" : "pending";
            order["identifiers"] = m_identifiers;
            order["authorizations"] = json::Json::array();
            for (std::size_t i = 0; i < m_identifiers.size(); ++i)
                order["authorizations"].push_back(url("/authz/" + std::to_string(i)));
            order["finalize"] = url("/finalize");
            if (m_chain)
                order["certificate"] = url("/cert");
            if (m_answers.order)
                m_answers.order(order);
            return order;
        };
        // Branch order sets precedence: a replayed nonce, then the reply hook, then the directory
        // and nonce, which need no account, then the signer's account state, then the resource
        // itself.
        if (reused_nonce) {
            reply = problem_answer(400, "badNonce", "JWS has an invalid anti-replay nonce");
        } else if (replaced) {
            reply = replaced_answer(*replaced);
        } else if (path == "/dir") {
            reply = json_answer({{"newNonce", url("/nonce")},
                                 {"newAccount", url("/account")},
                                 {"newOrder", url(m_order_path)},
                                 {"revokeCert", url("/revoke")},
                                 {"keyChange", url("/key-change")}});
        } else if (path == "/nonce") {
            reply = Answer{200, "", "", "", "", true};
        } else if (signer && m_accounts[*signer].second == "forgotten") {
            reply = Answer{500, "{}", "application/json", "", "", true};
        } else if (signer && m_accounts[*signer].second != "valid") {
            reply = account_closed(*signer);
        } else if (path == "/account") {
            // A key is known by its JWK as sent: the client sends it the same way each time.
            const std::string jwk = header.is_object() && header.contains("jwk") ? json::dump(header["jwk"]) : "";
            auto known = std::find_if(m_accounts.begin(), m_accounts.end(),
                                      [&](const auto& account) { return account.first == jwk; });
            const std::size_t index = static_cast<std::size_t>(known - m_accounts.begin());
            // onlyReturnExisting looks up a key without creating an account.
            const bool lookup_only = payload.is_object() && payload.value("onlyReturnExisting", false);
            if (known == m_accounts.end() && lookup_only) {
                reply = problem_answer(400, "accountDoesNotExist", "No account exists with the provided key");
            } else if (known != m_accounts.end() && known->second != "valid" && m_answers.closed_account_refused) {
                reply = account_closed(index);
            } else if (known != m_accounts.end()) {
                reply = json_answer({{"status", known->second}, {"contact", json::Json::array()}}, 200,
                                    url("/account/" + std::to_string(index + 1)));
            } else if (!m_refused_registration.empty()) {
                // A registration refusal applies to new keys only.
                reply = problem_answer(403, "unauthorized", m_refused_registration);
            } else {
                // Account numbers in URLs are positions plus one, so the new account is number
                // m_accounts.size().
                m_accounts.emplace_back(jwk, "valid");
                reply = json_answer({{"status", "valid"}, {"contact", json::Json::array()}}, 201,
                                    url("/account/" + std::to_string(m_accounts.size())));
                // Only a new registration is delayed, and the sleep happens after the lock is
                // released.
                answer_delay = m_answers.registration_answer_delay;
            }
        } else if (path == m_order_path && payload.is_object()) {
            // A POST with an object payload to the order path starts a new order and resets
            // identifiers, authorization flags, challenge state, attempt counts and chain;
            // authorizations start valid when authorization_status is "valid".
            m_identifiers.clear();
            for (const auto& identifier : payload["identifiers"])
                m_identifiers.push_back(identifier);
            m_validated.assign(m_identifiers.size(), m_answers.authorization_status == "valid");
            m_challenge_states.assign(m_identifiers.size(), {"pending", nullptr});
            m_challenge_answers.assign(m_identifiers.size(), 0);
            m_ready_at = now + m_answers.ready_delay;
            m_chain.reset();
            reply = json_answer(order_record(), 201, url("/order/1"));
        } else if (path == "/order/1") {
            reply = json_answer(order_record());
        } else if (path.starts_with("/authz/")) {
            // An index past the order's identifiers still gets an authorization, with a made-up
            // name and pending status.
            const std::size_t index = std::stoul(path.substr(7));
            std::string value = index < m_identifiers.size() ? m_identifiers[index]["value"].get<std::string>()
                                                             : "other" + std::to_string(index) + ".example";
            // A wildcard identifier is shown without its "*." prefix and with wildcard set to
            // true, as in ACME.
            const bool wildcard = value.starts_with("*.");
            json::Json authorization = json::Json::object();
            authorization["identifier"] = {{"type", "dns"}, {"value", wildcard ? value.substr(2) : value}};
            const bool valid = index < m_validated.size() && m_validated[index];
            authorization["status"] = valid ? "valid" : "pending";
            const std::string token = "tok" + std::to_string(index) + "-Z8pDOVVEWx2ZQ2kKvBBtJYhZ6LHJ8yA2ae3D";
            authorization["challenges"] = json::Json::array();
            // Once an order exists, a pending authorization's challenges show the last decision
            // stored by a challenge POST, with its error.
            const bool decided = !valid && index < m_challenge_states.size();
            // Both challenge types share one URL and token, so answering either one decides the
            // authorization.
            for (const char* type : {"http-01", "dns-01"}) {
                json::Json challenge = {{"type", type},
                                        {"url", url("/chall/" + std::to_string(index))},
                                        {"status", valid ? "valid" : decided ? m_challenge_states[index].first : "pending"},
                                        {"token", token}};
                if (decided && !m_challenge_states[index].second.is_null())
                    challenge["error"] = m_challenge_states[index].second;
                authorization["challenges"].push_back(challenge);
            }
            if (wildcard)
                authorization["wildcard"] = true;
            if (m_answers.authorization)
                m_answers.authorization(authorization, index);
            reply = json_answer(authorization);
        } else if (path.starts_with("/chall/")) {
            // Only a pending authorization of the current order asks the challenge hook, numbering
            // attempts per authorization from 1; otherwise the decision keeps its default.
            const std::size_t index = std::stoul(path.substr(7));
            StandinDecision decision;
            if (index < m_validated.size() && !m_validated[index] && m_answers.challenge)
                decision = m_answers.challenge(index, ++m_challenge_answers[index]);
            json::Json answered = {{"type", "http-01"}, {"url", url(path)}, {"status", "processing"}, {"token", "t"}};
            // A valid decision marks the authorization valid and restarts the ready delay while
            // the reply still says processing; any other decision is stored for later
            // authorization reads and echoed.
            if (index < m_validated.size() && !m_validated[index] && decision.status == "valid") {
                m_validated[index] = true;
                m_ready_at = now + m_answers.ready_delay;
            } else if (index < m_validated.size() && !m_validated[index]) {
                m_challenge_states[index] = {decision.status, decision.error};
                answered["status"] = decision.status;
                if (!decision.error.is_null())
                    answered["error"] = decision.error;
            }
            reply = json_answer(answered);
        } else if (path == "/finalize" && m_chain) {
            // Finalize is refused after issue, before ready, and for finalize_refused_while_ready
            // after becoming ready.
            reply = problem_answer(403, "orderNotReady", "Order's status (\"valid\") is not acceptable");
        } else if (path == "/finalize" && !ready) {
            reply = problem_answer(403, "orderNotReady", "Order's status (\"pending\") is not acceptable");
        } else if (path == "/finalize" && now < m_ready_at + m_answers.finalize_refused_while_ready) {
            reply = problem_answer(403, "orderNotReady", "Order is not ready for finalization yet");
        } else if (path == "/finalize" && payload.is_object()) {
            // Only the CSR's DNS alt names are recorded, in their order; other name types are
            // skipped.
            auto der = base64url_decode(payload["csr"].get<std::string>());
            const unsigned char* cursor = der->data();
            Request request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size())));
            check(request != nullptr, "certificate request");
            std::vector<std::string> names;
            STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
            Names alt(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr)));
            sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
            for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
                const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
                if (name->type == GEN_DNS)
                    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
            }
            m_csr_names.push_back(names);
            const StandinLeaf& leaf = m_answers.leaf;
            Key requested(X509_REQ_get_pubkey(request.get()));
            // A chain hook builds the whole chain from the requested key and names. Otherwise the
            // root issues a leaf, using an unrelated key when other_key is set and leaf.names
            // instead of the CSR names when given, and before_chain and issuer_first shape the PEM
            // text.
            if (leaf.chain) {
                m_chain = leaf.chain(public_key_pem(requested.get()), names);
            } else {
                Key other = new_key();
                const std::string leaf_pem = m_tls->root.issue(
                    public_key_pem(leaf.other_key ? other.get() : requested.get()),
                    TestCertificate{.common_name = names.empty() ? "leaf" : names.front(),
                                    .alt_names = dns_list(leaf.names.value_or(names)),
                                    .not_before = leaf.not_before,
                                    .not_after = leaf.not_after});
                const std::string& issuer_pem = m_tls->root.certificate_pem();
                m_chain = leaf.before_chain + (leaf.issuer_first ? issuer_pem + leaf_pem : leaf_pem + issuer_pem);
            }
            reply = json_answer(order_record());
        } else if (path == "/cert" && m_chain) {
            // chain_sending picks how this download is sent by attempt number; halved shortens the
            // body and its Content-Length together, unlike cut_off and trickled below.
            reply = Answer{200, *m_chain, "application/pem-certificate-chain", "", "", true};
            sending = m_answers.chain_sending ? m_answers.chain_sending(nth) : ChainSending::whole;
            if (sending == ChainSending::halved)
                reply.body.resize(reply.body.size() / 2);
        } else {
            reply = problem_answer(404, "malformed", "no such resource");
        }
        // reply_after overrides the answer after the request has changed state, whereas the reply
        // hook replaces it before any state changes.
        if (!reused_nonce && !replaced && m_answers.reply_after)
            if (auto after = m_answers.reply_after(request, nth))
                reply = replaced_answer(*after);
        // The request has been acted on; its answer may now be lost with the connection.
        for (std::size_t i = 0; i < m_answers.drops.size(); ++i) {
            // Each drop rule matches its method and path once; a request with a reused nonce is
            // never dropped.
            if (reused_nonce || m_dropped[i] || m_answers.drops[i].request != method + " " + path)
                continue;
            m_dropped[i] = true;
            // A zero linger makes the close send a reset instead of an orderly shutdown.
            if (m_answers.drops[i].reset) {
                const linger at_once{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
            }
            return Served::dropped;
        }
        // Nonces join the time with a running count, so each reply's nonce differs.
        nonce = "n" + std::to_string(std::time(nullptr)) + "x" + std::to_string(++m_answers_sent);
    }

    // The reason phrase is a fixed "X"; only the status code carries meaning.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    if (!m_answers.keep_alive)
        out += "Connection: close\r\n";
    if (reply.nonce)
        out += "Replay-Nonce: " + nonce + "\r\n";
    if (!reply.content_type.empty())
        out += "Content-Type: " + reply.content_type + "\r\n";
    if (!reply.location.empty())
        out += "Location: " + reply.location + "\r\n";
    if (!reply.retry_after.empty())
        out += "Retry-After: " + reply.retry_after + "\r\n";
    // Content-Length always states the full body, so cut_off sends fall short of it and trickled
    // sends lag behind it; a HEAD reply states the length but sends no body.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    std::string_view body_out = method != "HEAD" ? std::string_view(reply.body) : std::string_view();
    if (sending == ChainSending::cut_off)
        body_out = body_out.substr(0, body_out.size() / 2);
    if (sending != ChainSending::trickled)
        out += body_out;
    // The delay runs outside the lock, so other connections keep being served meanwhile.
    if (answer_delay > std::chrono::milliseconds(0))
        std::this_thread::sleep_for(answer_delay);
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0)
        return Served::ended;
    // Trickled sends write the headers first, then one body byte per trickle_pause.
    if (sending == ChainSending::trickled) {
        // Until the client gives up, or the stand-in stops and shuts the connection.
        for (const char byte : body_out) {
            std::this_thread::sleep_for(m_answers.trickle_pause);
            if (SSL_write(ssl, &byte, 1) <= 0)
                return Served::ended;
        }
    }
    // The connection closes with the body short of its length.
    if (sending == ChainSending::cut_off)
        return Served::ended;
    // answered lets connection() read the next request when keep_alive is on.
    return Served::answered;
}

}  // namespace ombri::test
