/*
 * Sits between a DNS client and an upstream server on loopback, forwarding each question over UDP
 * and shrinking the answer to what the asker can take. A serving thread polls the UDP socket and
 * the TCP listener; each accepted TCP connection gets its own thread, kept in m_connections under
 * the mutex. For every question, answer_to asks the upstream, parses the reply into a Message, and
 * rewrite re-encodes it with fresh name compression within 512 bytes or the EDNS size over UDP, or
 * 65535 bytes over TCP, setting TC when answer records were dropped. The TCP side can answer, hang
 * until shutdown, or be closed so connections are refused; counters record questions per transport
 * and truncations.
 */
#include "support/dns_standin.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "support/challtestsrv.hpp"
#include "support/pebble.hpp"

namespace ombri::test {
namespace {

using Bytes = std::vector<unsigned char>;
using Labels = std::vector<std::string>;

// The answer size a client without EDNS takes over UDP.
constexpr std::size_t k_plain_udp_size = 512;
// Each poll waits at most this long, which bounds how late the serving and connection threads
// notice m_stop.
constexpr int k_poll_ms = 50;
constexpr int k_upstream_timeout_ms = 2000;
constexpr int k_idle_connection_ms = 2000;
constexpr std::uint16_t k_type_opt = 41;

// A field of a record's data: a name (written compressed, as RFC 1035 allows for these types) or
// bytes copied as they are.
struct DataField {
    bool is_name = false;
    Labels name;
    Bytes bytes;
};

struct Record {
    Labels name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::vector<DataField> data;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    struct Question {
        Labels name;
        std::uint16_t type = 0;
        std::uint16_t klass = 0;
    };
    std::vector<Question> questions;
    // Answer, authority and additional sections.
    std::vector<Record> sections[3];
};

class Reader {
public:
    explicit Reader(const Bytes& message) : m_message(message) {}

    std::size_t at() const { return m_at; }
    bool done() const { return m_at == m_message.size(); }

    // Reads big-endian; need() throws before reading past the end.
    std::uint16_t u16()
    {
        need(2);
        const auto v = static_cast<std::uint16_t>(m_message[m_at] << 8 | m_message[m_at + 1]);
        m_at += 2;
        return v;
    }

    std::uint32_t u32()
    {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }

    Bytes bytes(std::size_t n)
    {
        need(n);
        Bytes out(m_message.begin() + static_cast<std::ptrdiff_t>(m_at),
                  m_message.begin() + static_cast<std::ptrdiff_t>(m_at + n));
        m_at += n;
        return out;
    }

    // A name at the cursor, its pointers followed.
    Labels name()
    {
        Labels labels;
        std::size_t at = m_at;
        bool jumped = false;
        for (int hops = 0;; ++hops) {
            if (at >= m_message.size() || hops > 128)
                throw std::runtime_error("bad name");
            const unsigned char length = m_message[at];
            // A top-two-bits-set length byte is a compression pointer whose 14-bit target is the
            // offset to continue at; hops over 128 are treated as a loop and rejected.
            if ((length & 0xC0) == 0xC0) {
                if (at + 1 >= m_message.size())
                    throw std::runtime_error("bad pointer");
                // Only the first pointer moves the cursor, to just past its two bytes; later
                // reading follows the pointer without moving it.
                if (!jumped)
                    m_at = at + 2;
                jumped = true;
                at = static_cast<std::size_t>((length & 0x3F) << 8 | m_message[at + 1]);
                continue;
            }
            if (length == 0) {
                if (!jumped)
                    m_at = at + 1;
                return labels;
            }
            if (at + 1 + length > m_message.size())
                throw std::runtime_error("bad label");
            labels.emplace_back(reinterpret_cast<const char*>(&m_message[at + 1]), length);
            at += 1u + length;
        }
    }

private:
    void need(std::size_t n) const
    {
        if (m_at + n > m_message.size())
            throw std::runtime_error("short message");
    }

    const Bytes& m_message;
    std::size_t m_at = 0;
};

Record read_record(Reader& in)
{
    Record record;
    record.name = in.name();
    record.type = in.u16();
    record.klass = in.u16();
    record.ttl = in.u32();
    const std::size_t length = in.u16();
    const std::size_t end = in.at() + length;
    // Names inside record data are decoded so the writer can compress them again against the new
    // message's offsets; other data is copied as raw bytes.
    auto name_field = [&] { record.data.push_back({true, in.name(), {}}); };
    auto bytes_field = [&](std::size_t n) { record.data.push_back({false, {}, in.bytes(n)}); };
    switch (record.type) {
    case 2:   // NS
    case 5:   // CNAME
    case 12:  // PTR
        name_field();
        break;
    case 15:  // MX
        bytes_field(2);
        name_field();
        break;
    case 6:  // SOA
        name_field();
        name_field();
        // An SOA ends in five 32-bit numbers, 20 bytes.
        bytes_field(20);
        break;
    default:
        bytes_field(length);
        break;
    }
    // The fields read must use exactly the declared data length, or the message is rejected.
    if (in.at() != end)
        throw std::runtime_error("bad record data");
    return record;
}

Message read_message(const Bytes& bytes)
{
    Reader in(bytes);
    Message message;
    message.id = in.u16();
    message.flags = in.u16();
    // The header counts, in order: questions, then answer, authority and additional records.
    const std::size_t counts[4] = {in.u16(), in.u16(), in.u16(), in.u16()};
    for (std::size_t i = 0; i < counts[0]; ++i) {
        Message::Question question;
        question.name = in.name();
        question.type = in.u16();
        question.klass = in.u16();
        message.questions.push_back(std::move(question));
    }
    for (int section = 0; section < 3; ++section)
        for (std::size_t i = 0; i < counts[section + 1]; ++i)
            message.sections[section].push_back(read_record(in));
    return message;
}

// Builds a lowercased key for the suffix starting at label `from`, each label followed by a dot;
// {"WWW","Example","com"} from 1 gives "example.com.".
std::string lower(const Labels& labels, std::size_t from)
{
    std::string key;
    for (std::size_t i = from; i < labels.size(); ++i) {
        for (const char c : labels[i])
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += '.';
    }
    return key;
}

// Writes a message, each name as a pointer to an earlier one where their ends agree.
class Writer {
public:
    const Bytes& bytes() const { return m_out; }
    std::size_t size() const { return m_out.size(); }

    void u16(std::uint16_t v)
    {
        m_out.push_back(static_cast<unsigned char>(v >> 8));
        m_out.push_back(static_cast<unsigned char>(v));
    }

    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }

    void set16(std::size_t at, std::uint16_t v)
    {
        m_out[at] = static_cast<unsigned char>(v >> 8);
        m_out[at + 1] = static_cast<unsigned char>(v);
    }

    void name(const Labels& labels)
    {
        // Each suffix is tried longest first; for "a.example.com" after "example.com" was written
        // at offset 12, "a" is written, then the known suffix ends the name as pointer 0xC00C with
        // no closing zero.
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const std::string key = lower(labels, i);
            const auto known = std::find_if(m_names.begin(), m_names.end(),
                                            [&](const auto& entry) { return entry.first == key; });
            if (known != m_names.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | known->second));
                return;
            }
            // Only offsets below 0x4000 are noted, since a pointer holds 14 bits of offset.
            if (m_out.size() < 0x4000)
                m_names.emplace_back(key, m_out.size());
            m_out.push_back(static_cast<unsigned char>(labels[i].size()));
            m_out.insert(m_out.end(), labels[i].begin(), labels[i].end());
        }
        m_out.push_back(0);
    }

    void record(const Record& record)
    {
        name(record.name);
        u16(record.type);
        u16(record.klass);
        u32(record.ttl);
        // The data length is written as zero and patched once the fields, whose compressed size is
        // not known in advance, are written.
        const std::size_t length_at = m_out.size();
        u16(0);
        for (const auto& field : record.data) {
            if (field.is_name)
                name(field.name);
            else
                m_out.insert(m_out.end(), field.bytes.begin(), field.bytes.end());
        }
        set16(length_at, static_cast<std::uint16_t>(m_out.size() - length_at - 2));
    }

    // Drops everything written from `mark` on, and the names it noted.
    void rewind(std::size_t mark)
    {
        m_out.resize(mark);
        // Names noted inside the dropped bytes are forgotten so no later name points into them.
        std::erase_if(m_names, [&](const auto& entry) { return entry.second >= mark; });
    }

private:
    Bytes m_out;
    std::vector<std::pair<std::string, std::size_t>> m_names;
};

// The largest answer the asker takes: over UDP 512 bytes, or what its EDNS record says.
std::size_t answer_limit(const Bytes& question, bool tcp)
{
    if (tcp)
        return 65535;
    try {
        const Message asked = read_message(question);
        // The OPT record's class field holds the asker's UDP payload size; a size below 512 or an
        // unparseable question falls back to 512.
        for (const auto& record : asked.sections[2])
            if (record.type == k_type_opt)
                return std::max<std::size_t>(k_plain_udp_size, record.klass);
    } catch (const std::exception&) {
    }
    return k_plain_udp_size;
}

// The upstream answer written anew within `limit`: the records that fit, in order, with TC set
// when an answer record did not. The responder's EDNS record stays.
Bytes rewrite(const Message& answer, std::size_t limit, bool& truncated)
{
    Writer out;
    out.u16(answer.id);
    out.u16(answer.flags);
    // The four counts are zeroed here and patched at offset 4 for questions and 6, 8, 10 for the
    // sections once the records that fit are known.
    for (int i = 0; i < 4; ++i)
        out.u16(0);
    for (const auto& question : answer.questions) {
        out.name(question.name);
        out.u16(question.type);
        out.u16(question.klass);
    }
    out.set16(4, static_cast<std::uint16_t>(answer.questions.size()));

    std::optional<Record> opt;
    std::size_t opt_size = 0;
    for (const auto& record : answer.sections[2])
        if (record.type == k_type_opt) {
            opt = record;
            Writer alone;
            alone.record(record);
            opt_size = alone.size();
        }
    // The OPT record's size is reserved first so it always fits after the other records; with
    // limit 512 and an 11-byte OPT, room is 501.
    const std::size_t room = limit > opt_size ? limit - opt_size : 0;

    // Only an answer record left out sets TC; authority and additional records that do not fit
    // are left out without it (RFC 2181, section 9).
    truncated = false;
    bool full = false;
    std::uint16_t counts[3] = {0, 0, 0};
    // Room covers the header and questions too; the first record that overflows is rewound and
    // ends every section, so later sections are skipped entirely.
    for (int section = 0; section < 3 && !full; ++section) {
        for (const auto& record : answer.sections[section]) {
            if (record.type == k_type_opt)
                continue;
            const std::size_t mark = out.size();
            out.record(record);
            if (out.size() > room) {
                out.rewind(mark);
                full = true;
                truncated = section == 0;
                break;
            }
            ++counts[section];
        }
    }
    if (opt) {
        out.record(*opt);
        ++counts[2];
    }
    for (int section = 0; section < 3; ++section)
        out.set16(6 + 2 * static_cast<std::size_t>(section), counts[section]);
    // 0x0200 is the TC bit in the flags word, set only when an answer-section record was dropped.
    if (truncated)
        out.set16(2, static_cast<std::uint16_t>(answer.flags | 0x0200));
    return out.bytes();
}

// The upstream's answer to `question`, asked over UDP; none when it does not answer in time.
std::optional<Bytes> ask_upstream(std::uint16_t port, const Bytes& question)
{
    // A fresh connected socket per question means only the upstream's reply to this question is
    // received.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopback(port);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd.get(), question.data(), question.size(), 0) != static_cast<ssize_t>(question.size()))
        return std::nullopt;
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, k_upstream_timeout_ms) <= 0)
        return std::nullopt;
    Bytes answer(65535);
    const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
    // Fewer than 12 bytes cannot hold a DNS header, so it counts as no answer.
    if (n < 12)
        return std::nullopt;
    answer.resize(static_cast<std::size_t>(n));
    return answer;
}

// The answer the stand-in gives to `question`, or none.
std::optional<Bytes> answer_to(std::uint16_t upstream, const Bytes& question, bool tcp, bool& truncated)
{
    truncated = false;
    auto answer = ask_upstream(upstream, question);
    if (!answer)
        return std::nullopt;
    try {
        return rewrite(read_message(*answer), answer_limit(question, tcp), truncated);
    } catch (const std::exception&) {
        // An answer that cannot be parsed is passed on exactly as the upstream sent it.
        return answer;
    }
}

// Reads exactly `n` bytes, giving up when the peer goes quiet or `stop` is set.
bool read_exactly(int fd, unsigned char* into, std::size_t n, const std::atomic<bool>& stop)
{
    std::size_t got = 0;
    // idle counts only consecutive quiet polls and is reset by any data, so a slow but steady peer
    // is not cut off.
    int idle = 0;
    while (got < n) {
        if (stop.load() || idle >= k_idle_connection_ms)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int r = ::poll(&ready, 1, k_poll_ms);
        if (r == 0) {
            idle += k_poll_ms;
            continue;
        }
        if (r < 0)
            return false;
        const ssize_t read = ::recv(fd, into + got, n - got, 0);
        if (read <= 0)
            return false;
        got += static_cast<std::size_t>(read);
        idle = 0;
    }
    return true;
}

bool write_all(int fd, const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

DnsSockets bind_dns_sockets(int tcp_flags)
{
    // Another process can take the port between free_loopback_port and these binds, so up to 20
    // ports are tried; on success the caller owns both descriptors.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = free_loopback_port();
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | tcp_flags, 0);
        sockaddr_in addr = loopback(port);
        if (udp >= 0 && tcp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(tcp, 16) == 0)
            return DnsSockets{udp, tcp, port};
        if (udp >= 0)
            ::close(udp);
        if (tcp >= 0)
            ::close(tcp);
    }
    throw std::runtime_error("no loopback port free for UDP and TCP");
}

DnsStandin::DnsStandin(std::uint16_t upstream_port, DnsTcpSide tcp)
    : m_upstream(upstream_port), m_tcp_side(tcp)
{
    const DnsSockets sockets = bind_dns_sockets();
    m_udp = sockets.udp;
    m_listener = sockets.tcp;
    m_port = sockets.port;
    // The port stays bound for UDP alone: a TCP connection to it is refused.
    if (tcp == DnsTcpSide::refuses) {
        ::close(m_listener);
        m_listener = -1;
    }
    // The thread starts last, after every member it reads has been set.
    m_thread = std::thread([this] { serve(); });
}

DnsStandin::~DnsStandin()
{
    m_stop = true;
    // The serving thread is joined first so no connection thread is added while the list is
    // swapped out; each connection thread notices m_stop within a poll interval.
    m_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        connection.join();
    ::close(m_udp);
    if (m_listener >= 0)
        ::close(m_listener);
}

std::string DnsStandin::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void DnsStandin::serve()
{
    while (!m_stop) {
        pollfd fds[2] = {{m_udp, POLLIN, 0}, {m_listener, POLLIN, 0}};
        // Without a listener only the UDP entry is polled and fds[1] is never looked at.
        if (::poll(fds, m_listener >= 0 ? 2 : 1, k_poll_ms) <= 0)
            continue;
        if (m_listener >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(m_mutex);
                m_connections.emplace_back([this, fd] { serve_connection(fd); });
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        Bytes question(65535);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_udp, question.data(), question.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // Datagrams shorter than a DNS header are dropped without counting.
        if (n < 12)
            continue;
        question.resize(static_cast<std::size_t>(n));
        ++m_udp_questions;
        bool truncated = false;
        auto answer = answer_to(m_upstream, question, false, truncated);
        if (!answer)
            continue;
        if (truncated)
            ++m_truncated;
        ::sendto(m_udp, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

void DnsStandin::serve_connection(int raw_fd)
{
    UniqueFd fd(raw_fd);
    for (;;) {
        unsigned char prefix[2];
        if (!read_exactly(fd.get(), prefix, 2, m_stop))
            return;
        // TCP messages carry a two-byte big-endian length prefix; a declared length under 12
        // closes the connection.
        Bytes question(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        if (question.size() < 12 || !read_exactly(fd.get(), question.data(), question.size(), m_stop))
            return;
        ++m_tcp_questions;
        if (m_tcp_side == DnsTcpSide::hangs) {
            while (!m_stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(k_poll_ms));
            return;
        }
        bool truncated = false;
        auto answer = answer_to(m_upstream, question, true, truncated);
        if (!answer)
            return;
        // The answer goes back with the same two-byte length prefix; the loop then waits for
        // another question on the same connection.
        Bytes framed{static_cast<unsigned char>(answer->size() >> 8), static_cast<unsigned char>(answer->size())};
        framed.insert(framed.end(), answer->begin(), answer->end());
        if (!write_all(fd.get(), framed))
            return;
    }
}

}  // namespace ombri::test
