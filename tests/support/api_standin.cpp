/*
 * Runs a one-thread HTTP/1.1 server on a loopback port that the kernel chooses. The constructor
 * binds the socket and starts serve(), which polls for connections and passes each one to
 * handle(). handle() reads one request, asks the test's handler for the answer, records the
 * request under the mutex and writes a response that closes the connection. requests() copies that
 * record under the same mutex, so a test can read it while the thread serves. The free helpers
 * decode and split query strings and form bodies, escape text through libcurl, set environment
 * variables for a scope and search the process log.
 */
#include "support/api_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <curl/curl.h>

#include "common/http_client.hpp"
#include "logs/logger.hpp"

namespace ombri::test {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL keeps a client that has gone
// away from raising SIGPIPE, and an error or a zero-byte write gives false.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ApiRequest::query() const
{
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

const std::string* ApiRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (http::iequals(key, name))
            return &value;
    return nullptr;
}

ApiStandin::ApiStandin(Handler handler) : m_handler(std::move(handler))
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    // The thread starts only after m_port is set, so port() and url() are valid as soon as the
    // constructor returns.
    m_thread = std::thread([this] { serve(); });
}

ApiStandin::~ApiStandin()
{
    // serve() checks m_stop between polls of at most 20 ms, so join waits about that long plus any
    // request being handled.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

std::string ApiStandin::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<ApiRequest> ApiStandin::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void ApiStandin::serve()
{
    while (!m_stop) {
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Connections are handled one at a time on this thread, and later clients wait in the
        // listen backlog of 16.
        handle(client);
        ::close(client);
    }
}

void ApiStandin::handle(int client)
{
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head. A connection that closes earlier is dropped
    // with no answer and no record.
    while (head_end == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    ApiRequest request;
    const std::string head = data.substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const std::string start = head.substr(0, line_end);
    const auto first_space = start.find(' ');
    const auto second_space = start.find(' ', first_space + 1);
    request.method = start.substr(0, first_space);
    request.target = start.substr(first_space + 1, second_space - first_space - 1);
    std::size_t content_length = 0;
    // Each pass starts at the CRLF before a header line. For a head of "POST / HTTP/1.1\r\nHost:
    // x\r\nContent-Length: 3", the lines read are "Host: x" and "Content-Length: 3", and the
    // second sets content_length to 3. Lines without a colon are skipped.
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        const auto next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
            if (http::iequals(line.substr(0, colon), "content-length"))
                content_length = std::stoul(value);
        }
        pos = next;
    }
    // Bytes already read past the head are the start of the body. Without Content-Length, the body
    // is only what came in with the head.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    // The handler runs before the request is recorded, so requests() lists only requests whose
    // answer has been built.
    const ApiResponse response = m_handler(request);
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(http::reason_phrase(response.status)) + "\r\nConnection: close\r\n";
    if (!response.content_type.empty())
        out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    send_all(client, out);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name))
{
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    ::unsetenv(m_name.c_str());
}

bool logged(const std::string& message)
{
    for (const auto& entry : get_logs(Logger::k_capacity))
        if (entry.msg == message)
            return true;
    return false;
}

std::string curl_escape(const std::string& text)
{
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out(escaped ? escaped : "");
    curl_free(escaped);
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "a%2Fb" becomes "a/b", while "%zz" or
        // a trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> split_pairs(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        const auto eq = piece.find('=');
        // A piece without '=' gets an empty value, so "a&b=1" yields (a, "") and (b, "1"). "a&&b"
        // also yields an empty pair for the middle piece.
        pairs.emplace_back(percent_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace ombri::test
