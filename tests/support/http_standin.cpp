#include "support/http_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ombri::test {

namespace {

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

StandinRequest parse_head(const std::string& head)
{
    StandinRequest request;
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto space = first.find(' ');
    auto second = first.find(' ', space + 1);
    request.method = first.substr(0, space);
    request.path = first.substr(space + 1, second - space - 1);
    while (line_end != std::string::npos) {
        auto next = head.find("\r\n", line_end + 2);
        std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers[name] = value;
        }
        line_end = next;
    }
    return request;
}

}  // namespace

HttpStandin::HttpStandin(Handler handler) : m_handler(std::move(handler))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_accepter = std::thread([this] { serve(); });
}

HttpStandin::~HttpStandin()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_released = true;
    }
    m_changed.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_accepter.join();
    for (auto& connection : m_connections)
        connection.join();
}

std::string HttpStandin::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<StandinRequest> HttpStandin::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HttpStandin::wait_paused()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_paused > 0; });
}

void HttpStandin::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

void HttpStandin::serve()
{
    while (true) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            continue;
        }
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

void HttpStandin::answer(int fd)
{
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    StandinRequest request = parse_head(data.substr(0, data.find("\r\n\r\n")));
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    StandinAnswer answer = m_handler(request);

    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Stand-in\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    if (answer.content_length)
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head))
        return;
    std::string_view body = answer.body;
    if (answer.pause_after) {
        std::size_t first = std::min(*answer.pause_after, body.size());
        if (!send_all(fd, body.substr(0, first)))
            return;
        body.remove_prefix(first);
        std::unique_lock lock(m_mutex);
        ++m_paused;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        if (m_stopping)
            return;
    }
    send_all(fd, body);
}

}  // namespace ombri::test
