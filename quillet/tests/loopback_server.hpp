// A small HTTP/1.1 server on 127.0.0.1 for tests: one accept thread, one request per
// connection, answers built by the test's handler. Serves the HTTP-01 proofs and plays a
// misbehaving authority where Pebble cannot, over plain HTTP or over HTTPS with a throwaway
// certificate for 127.0.0.1 that the test trusts through root_file().
#pragma once

#include "layer/domain.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/openssl_owner.hpp"
#include "quillet/dir.hpp"
#include "quillet/order.hpp"
#include "support/temp_dir.hpp"

namespace quillet::test {

struct HttpAnswer {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    // When set, the body is not sent with a Content-Length: after the headers this is called with
    // a sender, which returns false once the client has gone.
    std::function<void(const std::function<bool(std::string_view)>& send)> stream{};
};

enum class Scheme { Http, Https };

struct HttpAsked {
    std::string method;
    std::string path;
    std::string body;
    // Names in lower case; the last of a repeated name.
    std::map<std::string, std::string> headers;
};

// A self-signed certificate of `key` for the IP address 127.0.0.1, valid for a day.
inline ombri::OpenSslOwner<X509, X509_free> self_signed_certificate(EVP_PKEY& key)
{
    ombri::OpenSslOwner<X509, X509_free> cert(X509_new());
    if (!cert)
        throw std::runtime_error("cannot make the loopback certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), &key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext)
            throw std::runtime_error("cannot make the loopback certificate's extensions");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), &key, EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign the loopback certificate");
    return cert;
}

// The PEM text of one such certificate, made once: a chain that reads, for a certificate URL.
inline const std::string& certificate_chain_pem()
{
    static const std::string pem = [] {
        ombri::OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
        if (!key)
            throw std::runtime_error("cannot make a certificate key");
        auto cert = self_signed_certificate(*key);
        ombri::OpenSslOwner<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
            throw std::runtime_error("cannot write a certificate");
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(length));
    }();
    return pem;
}

class LoopbackServer {
public:
    using Handler = std::function<HttpAnswer(const HttpAsked&)>;

    explicit LoopbackServer(Handler handler, std::uint16_t port = 0, Scheme scheme = Scheme::Http)
        : m_handler(std::move(handler))
    {
        if (scheme == Scheme::Https)
            make_tls_context();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~LoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const
    {
        return (m_tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(m_port) + path;
    }
    // The PEM file of the certificate an HTTPS server shows (its own root).
    std::filesystem::path root_file() const { return m_dir / "root.pem"; }

private:
    // A self-signed P-256 certificate for the IP address 127.0.0.1, valid for a day.
    void make_tls_context()
    {
        // A TLS write to a client that has gone raises SIGPIPE, where a plain send does not.
        std::signal(SIGPIPE, SIG_IGN);
        ombri::OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
        if (!key)
            throw std::runtime_error("cannot make the loopback certificate");
        auto cert = self_signed_certificate(*key);
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(root_file().c_str(), "wb"), std::fclose);
        if (!file || PEM_write_X509(file.get(), cert.get()) != 1)
            throw std::runtime_error("cannot write the loopback certificate");
        file.reset();
        m_tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!m_tls || SSL_CTX_use_certificate(m_tls.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(m_tls.get(), key.get()) != 1)
            throw std::runtime_error("cannot set up TLS on loopback");
    }

    // One connection's reads and writes, in clear or through its TLS session.
    struct Connection {
        int fd;
        SSL* ssl;
        long receive(char* buffer, std::size_t size) const
        {
            if (ssl)
                return SSL_read(ssl, buffer, static_cast<int>(size));
            return ::recv(fd, buffer, size, 0);
        }
        bool send_all(std::string_view data) const
        {
            std::size_t sent = 0;
            while (sent < data.size()) {
                const long n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                                   : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        }
    };

    void serve()
    {
        while (!m_stop) {
            int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                if (m_stop)
                    return;
                continue;
            }
            ombri::OpenSslOwner<SSL, SSL_free> ssl;
            if (m_tls) {
                ssl.reset(SSL_new(m_tls.get()));
                if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) {
                    ::close(client);
                    continue;
                }
            }
            handle(Connection{client, ssl.get()});
            if (ssl)
                SSL_shutdown(ssl.get());
            ssl.reset();
            ::close(client);
        }
    }

    void handle(const Connection& client)
    {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        while (header_end == std::string::npos) {
            long n = client.receive(buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(n));
            header_end = data.find("\r\n\r\n");
        }
        HttpAsked asked;
        std::string head = data.substr(0, header_end);
        auto first_space = head.find(' ');
        auto second_space = head.find(' ', first_space + 1);
        asked.method = head.substr(0, first_space);
        asked.path = head.substr(first_space + 1, second_space - first_space - 1);
        std::size_t content_length = 0;
        for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
            auto next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-length")
                    content_length = std::stoul(value);
                asked.headers[name] = value;
            }
            pos = next;
        }
        asked.body = data.substr(header_end + 4);
        while (asked.body.size() < content_length) {
            long n = client.receive(buffer, sizeof buffer);
            if (n <= 0)
                return;
            asked.body.append(buffer, static_cast<std::size_t>(n));
        }
        HttpAnswer answer = m_handler(asked);
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
        for (const auto& [name, value] : answer.headers)
            out += name + ": " + value + "\r\n";
        if (!answer.stream && (asked.method != "HEAD" || !answer.body.empty()))
            out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        out += "\r\n";
        if (asked.method != "HEAD")
            out += answer.body;
        if (!client.send_all(out))
            return;
        if (answer.stream)
            answer.stream([&client](std::string_view piece) { return client.send_all(piece); });
    }

    Handler m_handler;
    ombri::test::TempDir m_dir;
    ombri::OpenSslOwner<SSL_CTX, SSL_CTX_free> m_tls;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A member of the protected header of a flattened JWS body; empty when there is none.
inline std::string protected_member(const std::string& body, const char* name)
{
    auto jws = ombri::json::parse(body);
    if (!jws || !jws->contains("protected"))
        return {};
    auto decoded = ombri::base64url_decode((*jws)["protected"].get<std::string>());
    if (!decoded)
        return {};
    auto header = ombri::json::parse(std::string(decoded->begin(), decoded->end()));
    return header && header->contains(name) ? (*header)[name].get<std::string>() : std::string();
}

// The handler of a whole authority, far enough for the client's path from the directory to the
// certificate: every authorization is valid already, the names are a.example. Each URL it hands
// out can be replaced.
struct MiniAuthority {
    // By the name of the directory entry ("newNonce", ...) or of what the URL is ("account" and
    // "order": the Location headers, "authorization", "challenge", "finalize", "certificate").
    std::map<std::string, std::string> urls;

    // Every URL at its own path of `server`.
    static std::map<std::string, std::string> urls_at(const LoopbackServer& server)
    {
        return {{"newNonce", server.url("/nonce")},        {"newAccount", server.url("/new-account")},
                {"newOrder", server.url("/new-order")},    {"revokeCert", server.url("/revoke")},
                {"keyChange", server.url("/key-change")},  {"account", server.url("/account/1")},
                {"order", server.url("/order/1")},         {"authorization", server.url("/authz/1")},
                {"challenge", server.url("/challenge/1")}, {"finalize", server.url("/finalize")},
                {"certificate", server.url("/cert")}};
    }
    // The status of the account that newAccount gives.
    std::string account_status = "valid";
    std::string finalize_status = "valid";
    // What a read of the order shows after the finalize request.
    std::string order_status = "valid";
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> kids;

    std::string order_body(const std::string& status, bool with_certificate) const
    {
        Json order = Json::object();
        order["status"] = status;
        order["identifiers"] = Json::array({Json{{"type", "dns"}, {"value", "a.example"}}});
        order["authorizations"] = Json::array({urls.at("authorization")});
        order["finalize"] = urls.at("finalize");
        if (with_certificate)
            order["certificate"] = urls.at("certificate");
        return ombri::json::dump(order);
    }

    HttpAnswer operator()(const HttpAsked& asked)
    {
        {
            std::lock_guard lock(mutex);
            paths.push_back(asked.path);
            if (asked.method == "POST")
                kids.push_back(protected_member(asked.body, "kid"));
        }
        const std::map<std::string, std::string> json{{"Content-Type", "application/json"}, {"Replay-Nonce", "n"}};
        if (asked.method == "HEAD")
            return {200, {{"Replay-Nonce", "n"}}, ""};
        if (asked.path == "/dir") {
            Json dir = Json::object();
            for (const char* entry : {"newNonce", "newAccount", "newOrder", "revokeCert", "keyChange"})
                dir[entry] = urls.at(entry);
            return {200, json, ombri::json::dump(dir)};
        }
        if (asked.path.ends_with("/new-account")) {
            auto headers = json;
            headers["Location"] = urls.at("account");
            return {201, headers, R"({"status":")" + account_status + R"("})"};
        }
        if (asked.path.ends_with("/new-order")) {
            auto headers = json;
            headers["Location"] = urls.at("order");
            return {201, headers, order_body("ready", false)};
        }
        if (asked.path == "/authz/1")
            return {200, json,
                    R"({"identifier":{"type":"dns","value":"a.example"},"status":"valid","challenges":[{"url":")" +
                        urls.at("challenge") + R"(","type":"http-01","status":"valid","token":"tok"}]})"};
        if (asked.path == "/finalize")
            return {200, json, order_body(finalize_status, finalize_status == "valid")};
        if (asked.path.starts_with("/order/"))
            return {200, json, order_body(order_status, order_status == "valid")};
        if (asked.path == "/cert")
            return {200, {{"Content-Type", "application/pem-certificate-chain"}, {"Replay-Nonce", "n"}},
                    certificate_chain_pem()};
        return {404, {}, ""};
    }
};

// An account with a fresh key and the key id "kid" whose nonces come from the server's "/nonce".
inline AcmeAccount loopback_account(const LoopbackServer& server)
{
    auto key = create_account_key();
    if (!key)
        throw std::runtime_error("cannot make an account key: " + key.error().text());
    AcmeTransport transport{std::string("kid"), std::move(*key), std::make_shared<NoncePool>(server.url("/nonce"))};
    return std::make_shared<const AcmeAccountState>(AcmeAccountState{{}, std::move(transport), {}});
}

// A "ready" order for a.example whose finalize URL is the server's "/finalize".
inline ApiOrder ready_order(const LoopbackServer& server)
{
    ApiOrder order;
    order.status = "ready";
    order.identifiers = {{"dns", "a.example"}};
    order.finalize = server.url("/finalize");
    return order;
}

}  // namespace quillet::test
