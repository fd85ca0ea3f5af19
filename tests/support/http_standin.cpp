#include "support/http_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <stdexcept>

#include "common/http_client.hpp"
#include "common/openssl_owner.hpp"

namespace ombri::test {

namespace {

// One connection's reads and writes, in clear or through its TLS session.
struct Peer {
    int fd;
    SSL* ssl;

    // long holds both SSL_read's int and recv's ssize_t; zero or less means the peer closed or
    // failed.
    long receive(char* buffer, std::size_t size) const
    {
        return ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
    }
};

bool send_all(const Peer& peer, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL keeps a plain send to a gone client from raising SIGPIPE; partial writes
        // loop on.
        const long n = peer.ssl ? SSL_write(peer.ssl, data.data(), static_cast<int>(data.size()))
                                : ::send(peer.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

StandinRequest parse_head(std::string_view head)
{
    StandinRequest request;
    // E.g. GET /a?b=1 HTTP/1.1, CRLF, Host: x gives method GET, target /a?b=1 and one header Host
    // = x.
    const auto line_end = head.find("\r\n");
    const std::string_view start = head.substr(0, line_end);
    const auto first_space = start.find(' ');
    const auto second_space = start.find(' ', first_space + 1);
    request.method = std::string(start.substr(0, first_space));
    request.target = std::string(start.substr(first_space + 1, second_space - first_space - 1));
    // pos sits on the CRLF before each header line; lines without a colon are skipped, and only
    // leading spaces leave a value.
    for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string_view line =
            head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        pos = next;
    }
    return request;
}

}  // namespace

std::string StandinRequest::query() const
{
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

const std::string* StandinRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (http::iequals(key, name))
            return &value;
    return nullptr;
}

struct HttpStandin::Tls {
    OpenSslOwner<SSL_CTX, SSL_CTX_free> context{SSL_CTX_new(TLS_server_method())};

    explicit Tls(const StandinTls& tls)
    {
        // A TLS write to a client that has gone raises SIGPIPE, where a plain send does not.
        std::signal(SIGPIPE, SIG_IGN);
        OpenSslOwner<BIO, BIO_free> chain(
            BIO_new_mem_buf(tls.chain_pem.data(), static_cast<int>(tls.chain_pem.size())));
        OpenSslOwner<BIO, BIO_free> key_text(
            BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())));
        OpenSslOwner<X509, X509_free> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
        OpenSslOwner<EVP_PKEY, EVP_PKEY_free> key(
            PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
        if (!context || !leaf || !key || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
            throw std::runtime_error("cannot set up the stand-in's TLS");
    }
};

HttpStandin::HttpStandin(Handler handler, std::optional<StandinTls> tls)
    : m_handler(std::move(handler)), m_tls(tls ? std::make_shared<Tls>(*tls) : nullptr),
      m_host(tls ? tls->host : "127.0.0.1")
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_accepter = std::thread([this] { serve(); });
}

HttpStandin::~HttpStandin()
{
    {
        std::lock_guard lock(m_mutex);
        // This wakes paused answers, which see m_stopping and return without the rest of the body.
        m_stopping = true;
        m_released = true;
    }
    m_changed.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    // shutdown() wakes the blocked accept4 so serve() sees m_stopping; joining it first means
    // m_connections no longer changes.
    m_accepter.join();
    ::close(m_listener);
    for (auto& connection : m_connections)
        connection.join();
}

std::string HttpStandin::url(std::string_view path) const
{
    return (m_tls ? "https://" : "http://") + m_host + ":" + std::to_string(m_port) + std::string(path);
}

std::vector<StandinRequest> HttpStandin::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HttpStandin::wait_paused()
{
    std::unique_lock lock(m_mutex);
    // m_paused only grows, so after the first pause this returns at once.
    m_changed.wait(lock, [this] { return m_paused > 0; });
}

void HttpStandin::release()
{
    {
        std::lock_guard lock(m_mutex);
        // m_released is never reset, so later answers with pause_after do not wait.
        m_released = true;
    }
    m_changed.notify_all();
}

void HttpStandin::serve()
{
    while (true) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Locked after accept4 so a blocked accept holds nobody up; a connection accepted while
        // stopping is closed unanswered.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        // Each id in m_ended was pushed under this mutex by a finished thread already in
        // m_connections, so all are joined here promptly and the list can be cleared.
        std::erase_if(m_connections, [this](std::thread& connection) {
            if (std::find(m_ended.begin(), m_ended.end(), connection.get_id()) == m_ended.end())
                return false;
            connection.join();
            return true;
        });
        m_ended.clear();
        m_connections.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
            std::lock_guard ended(m_mutex);
            m_ended.push_back(std::this_thread::get_id());
        });
    }
}

void HttpStandin::answer(int fd)
{
    OpenSslOwner<SSL, SSL_free> ssl(m_tls ? SSL_new(m_tls->context.get()) : nullptr);
    if (m_tls && (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1))
        return;
    const Peer peer{fd, ssl.get()};
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const long n = peer.receive(buffer, sizeof buffer);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    StandinRequest request = parse_head(std::string_view(data).substr(0, head_end));
    std::size_t content_length = 0;
    // A missing or unparsable Content-Length leaves 0, so only the bytes already read become the
    // body.
    if (const std::string* length = request.header("Content-Length"))
        std::from_chars(length->data(), length->data() + length->size(), content_length);
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        const long n = peer.receive(buffer, sizeof buffer);
        // A client that closes early, here or before the head ended, is not recorded and the
        // handler is not called.
        if (n <= 0)
            return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    StandinAnswer answer;
    {
        // Recording inside the handler's turn keeps requests() in the order the handler saw them.
        std::lock_guard handler_lock(m_handler_mutex);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        answer = m_handler(request);
    }
    if (answer.late) {
        // Sleeping outside m_handler_mutex lets other requests be answered meanwhile; the late
        // answer replaces this one whole.
        std::this_thread::sleep_for(answer.late_after);
        std::lock_guard handler_lock(m_handler_mutex);
        answer = answer.late();
    }

    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       std::string(http::reason_phrase(answer.status)) + "\r\nConnection: close\r\n";
    if (!answer.content_type.empty())
        head += "Content-Type: " + answer.content_type + "\r\n";
    for (const auto& [name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    if (answer.content_length)
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(peer, head))
        return;
    std::string_view body = answer.body;
    if (answer.pause_after) {
        // E.g. pause_after 10 with a 4-byte body sends all 4, then pauses with nothing left.
        const std::size_t first = std::min(*answer.pause_after, body.size());
        if (!send_all(peer, body.substr(0, first)))
            return;
        body.remove_prefix(first);
        std::unique_lock lock(m_mutex);
        ++m_paused;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        if (m_stopping)
            return;
    }
    // close_notify is sent only when the whole body went out; the socket is closed by the thread
    // that called answer().
    if (send_all(peer, body) && ssl)
        SSL_shutdown(ssl.get());
}

}  // namespace ombri::test
