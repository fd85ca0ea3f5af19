// A small HTTP/1.1 server on 127.0.0.1 for tests: one accept thread, one request per
// connection, answers built by the test's handler. Serves the HTTP-01 proofs and plays a
// misbehaving authority where Pebble cannot.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quillet/dir.hpp"
#include "quillet/order.hpp"

namespace quillet::test {

struct HttpAnswer {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct HttpAsked {
    std::string method;
    std::string path;
    std::string body;
    // Names in lower case; the last of a repeated name.
    std::map<std::string, std::string> headers;
};

class LoopbackServer {
public:
    using Handler = std::function<HttpAnswer(const HttpAsked&)>;

    explicit LoopbackServer(Handler handler, std::uint16_t port = 0) : m_handler(std::move(handler))
    {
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
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    void serve()
    {
        while (!m_stop) {
            int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) {
                if (m_stop)
                    return;
                continue;
            }
            handle(client);
            ::close(client);
        }
    }

    void handle(int client)
    {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        while (header_end == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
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
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            asked.body.append(buffer, static_cast<std::size_t>(n));
        }
        HttpAnswer answer = m_handler(asked);
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
        for (const auto& [name, value] : answer.headers)
            out += name + ": " + value + "\r\n";
        if (asked.method != "HEAD" || !answer.body.empty())
            out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        out += "\r\n";
        if (asked.method != "HEAD")
            out += answer.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    Handler m_handler;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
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
