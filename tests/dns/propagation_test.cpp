#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/propagation.hpp"
#include "support/challtestsrv.hpp"
#include "support/dns_standin.hpp"

namespace ombri {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_record = "_acme-challenge.example.com";
constexpr const char* k_host = "_acme-challenge.example.com.";
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

struct MatchCase {
    const char* what;
    TxtRecords records;
    const char* expected;
    bool matches;
};

TEST(TxtRecordsHoldValue, JoinsStringsAndSearchesEachRecord)
{
    const MatchCase cases[] = {
        {"exact", {{"abc"}}, "abc", true},
        {"split into two strings", {{"ab", "c"}}, "abc", true},
        {"split across two records", {{"ab"}, {"c"}}, "abc", false},
        {"value inside other text", {{"v=1 abc end"}}, "abc", true},
        {"expected value quoted", {{"abc"}}, "\"abc\"", true},
        {"expected value with several quotes", {{"abc"}}, "\"\"abc\"", true},
        {"letter case differs", {{"ABC"}}, "abc", false},
        {"one of several records", {{"other"}, {"abc"}, {"more"}}, "abc", true},
        {"no records", {}, "abc", false},
        {"invalid UTF-8 around the value", {{"\xFF" "abc" "\xC3"}}, "abc", true},
        {"invalid byte inside the value", {{"a\xFF" "bc"}}, "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(txt_records_hold_value(c.records, c.expected), c.matches);
    }
}

class PropagationWait : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("OMBRI_DNS_RESOLVERS", m_server.dns_address().c_str(), 1); }
    void TearDown() override { ::unsetenv("OMBRI_DNS_RESOLVERS"); }

    void wait_for_first_query()
    {
        while (m_server.dns_request_count(k_host) == 0)
            std::this_thread::sleep_for(10ms);
    }

    test::ChallTestSrv m_server;
};

TEST_F(PropagationWait, VisibleAtTheFirstQueryEndsWithoutSleeping)
{
    m_server.set_txt(k_host, k_value);
    // A miss at the first query would sleep past the deadline and fail.
    const PropagationTiming timing{30s, 30s};
    auto result = wait_txt_propagation(k_record, k_value, {}, timing);
    ASSERT_TRUE(result) << result.error().to_text();
    EXPECT_EQ(m_server.dns_request_count(k_host), 1u);
}

TEST_F(PropagationWait, TrailingDotAndQuotedValueAreAccepted)
{
    m_server.set_txt(k_host, k_value);
    const PropagationTiming timing{30s, 30s};
    auto result = wait_txt_propagation(k_host, std::string("\"") + k_value + "\"", {}, timing);
    ASSERT_TRUE(result) << result.error().to_text();
}

TEST_F(PropagationWait, RecordAddedLaterIsFoundAtALaterQuery)
{
    const PropagationTiming timing{60s, 50ms};
    auto waiting = std::async(std::launch::async,
                              [&] { return wait_txt_propagation(k_record, k_value, {}, timing); });
    wait_for_first_query();
    m_server.set_txt(k_host, "some other value");
    m_server.set_txt(k_host, k_value);
    auto result = waiting.get();
    ASSERT_TRUE(result) << result.error().to_text();
    EXPECT_GE(m_server.dns_request_count(k_host), 2u);
}

TEST_F(PropagationWait, NeverVisibleEndsWithTheTimeOut)
{
    // Only a value that differs in letter case is published.
    m_server.set_txt(k_host, "loqxcyv8q5onbjqxbmr7sctno3tiaxdfowyjxajeux0");
    const PropagationTiming timing{1s, 100ms};
    auto result = wait_txt_propagation(k_record, k_value, {}, timing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::DnsPropagationTimeout);
    EXPECT_EQ(result.error().message(), "TXT 记录传播超时（已等待 1 秒）");
    EXPECT_FALSE(result.error().detail());
    EXPECT_GE(m_server.dns_request_count(k_host), 2u);
}

TEST_F(PropagationWait, InvalidNameEndsWithTheTimeOut)
{
    const std::string name = "_acme-challenge." + std::string(64, 'a') + ".example.com";
    const PropagationTiming timing{1s, 100ms};
    auto result = wait_txt_propagation(name, k_value, {}, timing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::DnsPropagationTimeout);
    EXPECT_EQ(result.error().message(), "TXT 记录传播超时（已等待 1 秒）");
}

TEST_F(PropagationWait, CancelledBeforeTheFirstQueryAsksNothing)
{
    auto result = wait_txt_propagation(k_record, k_value, [] { return true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(m_server.dns_request_count(k_host), 0u);
}

TEST_F(PropagationWait, CancelDuringTheSleepEndsTheWait)
{
    std::atomic<bool> cancel{false};
    const PropagationTiming timing{60s, 60s};
    auto waiting = std::async(std::launch::async, [&] {
        return wait_txt_propagation(k_record, k_value, [&] { return cancel.load(); }, timing);
    });
    wait_for_first_query();
    cancel = true;
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(result.error().message(), "任务已取消");
    EXPECT_FALSE(result.error().detail());
}

// A resolver that receives the question and never answers keeps the query outstanding.
TEST(PropagationWaitSilentResolver, CancelWhileAQueryIsOutstanding)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string resolver = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::setenv("OMBRI_DNS_RESOLVERS", resolver.c_str(), 1);

    std::atomic<bool> cancel{false};
    auto waiting = std::async(std::launch::async, [&] {
        return wait_txt_propagation(k_record, k_value, [&] { return cancel.load(); });
    });
    char question[512];
    EXPECT_GT(::recv(fd, question, sizeof question, 0), 0);
    cancel = true;
    auto result = waiting.get();
    ::unsetenv("OMBRI_DNS_RESOLVERS");
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::Canceled);
}

// How long the stand-in below takes to give a late answer.
constexpr auto k_late_answer = 800ms;

// A name server on a loopback UDP port that counts the questions it receives and answers each
// by the test's rule: nothing, a negative answer with a zone SOA that allows caching it for an
// hour, a server failure, one TXT record, or a truncated answer (TC, no records) that comes only
// after k_late_answer. It takes TCP connections on the same port to count them, and holds them
// open without a word.
class StandinResolver {
public:
    enum class Reply { silent, nxdomain, servfail, txt, truncated_late };
    // The reply to the question with this number (0 for the first).
    using Rule = std::function<Reply(std::size_t)>;

    StandinResolver(Rule rule, std::string txt = k_value) : m_rule(std::move(rule)), m_txt(std::move(txt))
    {
        const test::DnsSockets sockets = test::bind_dns_sockets(SOCK_NONBLOCK);
        m_fd = sockets.udp;
        m_listener = sockets.tcp;
        m_address = "127.0.0.1:" + std::to_string(sockets.port);
        m_thread = std::thread([this] { serve(); });
    }
    ~StandinResolver()
    {
        stop();
        for (const int fd : m_held)
            ::close(fd);
        ::close(m_fd);
        ::close(m_listener);
    }

    const std::string& address() const { return m_address; }

    // TCP connections made to the server's port.
    std::size_t tcp_connections()
    {
        stop();
        while (true) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return m_tcp_count;
            ::close(fd);
            ++m_tcp_count;
        }
    }

    // Stops serving and counts what is still queued, so the count is complete.
    std::size_t questions()
    {
        stop();
        char buffer[512];
        while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++m_count;
        return m_count;
    }

private:
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    void serve()
    {
        while (!m_stop) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (::poll(fds, 2, 10) <= 0)
                continue;
            if (fds[1].revents & POLLIN) {
                if (const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    m_held.push_back(fd);
                    ++m_tcp_count;
                }
            }
            if (!(fds[0].revents & POLLIN))
                continue;
            unsigned char question[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, question, sizeof question, 0, reinterpret_cast<sockaddr*>(&from),
                                         &length);
            if (n < 12)
                continue;
            const Reply reply = m_rule(m_count++);
            if (reply == Reply::silent)
                continue;
            if (reply == Reply::truncated_late)
                std::this_thread::sleep_for(k_late_answer);
            const auto answer = build_answer(question, static_cast<std::size_t>(n), reply);
            ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    std::vector<unsigned char> build_answer(const unsigned char* question, std::size_t size, Reply reply) const
    {
        std::size_t end = 12;
        while (end < size && question[end] != 0)
            end += question[end] + 1u;
        end += 5;  // the root label, type and class
        std::vector<unsigned char> out(question, question + std::min(end, size));
        const unsigned char rcode = reply == Reply::nxdomain ? 3 : reply == Reply::servfail ? 2 : 0;
        out[2] = static_cast<unsigned char>(0x84 | (question[2] & 0x01));  // QR, AA, RD as asked
        if (reply == Reply::truncated_late)
            out[2] |= 0x02;  // TC
        out[3] = static_cast<unsigned char>(0x80 | rcode);                 // RA
        auto put16 = [&](unsigned v) {
            out.push_back(static_cast<unsigned char>(v >> 8));
            out.push_back(static_cast<unsigned char>(v));
        };
        auto put32 = [&](std::uint32_t v) {
            put16(v >> 16);
            put16(v & 0xFFFF);
        };
        auto set16 = [&](std::size_t at, unsigned v) {
            out[at] = static_cast<unsigned char>(v >> 8);
            out[at + 1] = static_cast<unsigned char>(v);
        };
        set16(4, 1);
        set16(6, reply == Reply::txt ? 1 : 0);
        set16(8, reply == Reply::nxdomain ? 1 : 0);
        set16(10, 0);
        if (reply == Reply::txt) {
            put16(0xC00C);
            put16(16);
            put16(1);
            put32(60);
            put16(static_cast<unsigned>(m_txt.size() + 1));
            out.push_back(static_cast<unsigned char>(m_txt.size()));
            out.insert(out.end(), m_txt.begin(), m_txt.end());
        } else if (reply == Reply::nxdomain) {
            put16(0xC00C);
            put16(6);
            put16(1);
            put32(3600);
            put16(22);
            out.push_back(0);  // primary server: the root
            out.push_back(0);  // mailbox: the root
            for (std::uint32_t v : {1u, 3600u, 600u, 86400u, 3600u})
                put32(v);  // serial, refresh, retry, expire, minimum (the negative TTL)
        }
        return out;
    }

    Rule m_rule;
    std::string m_txt;
    int m_fd = -1;
    int m_listener = -1;
    std::string m_address;
    std::atomic<bool> m_stop{false};
    std::size_t m_count = 0;
    std::size_t m_tcp_count = 0;
    std::vector<int> m_held;
    std::thread m_thread;
};

using Reply = StandinResolver::Reply;

PropagationTiming short_queries()
{
    PropagationTiming timing;
    timing.deadline = 30s;
    timing.poll_interval = 20ms;
    timing.query_timeout = 100ms;
    timing.query_attempts = 2;
    return timing;
}

// c-ares on its own sends a question to every server `tries` times with doubling time-outs:
// six sends and 45 seconds for the three public resolvers. One query is two rounds, each asking
// two servers at once.
TEST(TxtQuery, IsTwoRoundsOfTwoServersWhenNobodyAnswers)
{
    StandinResolver first([](std::size_t) { return Reply::silent; });
    StandinResolver second([](std::size_t) { return Reply::silent; });
    StandinResolver third([](std::size_t) { return Reply::silent; });
    TxtRecords records;
    const auto end = query_txt_records(k_record, {first.address(), second.address(), third.address()},
                                       short_queries(), {}, records);
    EXPECT_EQ(end, TxtQueryEnd::failed);
    EXPECT_EQ(first.questions(), 2u);
    EXPECT_EQ(second.questions(), 1u);
    EXPECT_EQ(third.questions(), 1u);
    // A time-out is no reason to try TCP.
    for (auto* server : {&first, &second, &third})
        EXPECT_EQ(server->tcp_connections(), 0u);
}

TEST(TxtQuery, AnswerOfTheSecondServerServesWhileTheFirstIsSilent)
{
    StandinResolver silent([](std::size_t) { return Reply::silent; });
    StandinResolver answering([](std::size_t) { return Reply::txt; });
    TxtRecords records;
    auto timing = short_queries();
    // A round that had to wait for the silent server's time-out would not be over yet.
    timing.query_timeout = 60s;
    const auto end = query_txt_records(k_record, {silent.address(), answering.address()}, timing, {}, records);
    ASSERT_EQ(end, TxtQueryEnd::answered);
    EXPECT_TRUE(txt_records_hold_value(records, k_value));
}

TEST(TxtQuery, NegativeAnswerIsFinalAndServerFailureIsNot)
{
    StandinResolver negative([](std::size_t) { return Reply::nxdomain; });
    StandinResolver silent([](std::size_t) { return Reply::silent; });
    TxtRecords records;
    EXPECT_EQ(query_txt_records(k_record, {negative.address(), silent.address()}, short_queries(), {}, records),
              TxtQueryEnd::failed);
    EXPECT_EQ(negative.questions(), 1u);

    StandinResolver failing([](std::size_t) { return Reply::servfail; });
    EXPECT_EQ(query_txt_records(k_record, {failing.address()}, short_queries(), {}, records), TxtQueryEnd::failed);
    EXPECT_EQ(failing.questions(), 2u);
    // Neither answer is asked again over TCP.
    EXPECT_EQ(negative.tcp_connections(), 0u);
    EXPECT_EQ(failing.tcp_connections(), 0u);
}

// A truncated answer that comes late, and then silence over TCP: the question asked again over
// TCP gets no time-out of its own, each round still ends at the query's.
TEST(TxtQuery, QuestionAskedAgainOverTcpKeepsTheRoundsTimeOut)
{
    StandinResolver late([](std::size_t) { return Reply::truncated_late; });
    auto timing = short_queries();
    timing.query_timeout = 1s;
    TxtRecords records;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(query_txt_records(k_record, {late.address()}, timing, {}, records), TxtQueryEnd::failed);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(late.tcp_connections(), 2u);
    EXPECT_EQ(late.questions(), 2u);
    // Two rounds of 1 s each; a time-out counted anew for TCP would make each 1.8 s.
    EXPECT_LT(took, 2s + 600ms);
}

// The CPU time the calling thread has used so far.
std::chrono::microseconds thread_cpu_time()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto total = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return total(usage.ru_utime) + total(usage.ru_stime);
}

// A resolver that never answers: the query waits on its socket until a time-out is due or the
// cancel check's turn comes, a few times a second, and never polls in a loop.
TEST(TxtQuery, ASilentResolverIsWaitedForWithoutSpinning)
{
    StandinResolver silent([](std::size_t) { return Reply::silent; });
    auto timing = short_queries();
    timing.query_timeout = 1s;
    TxtRecords records;
    const std::size_t waits_before = txt_query_socket_waits();
    const auto cpu_before = thread_cpu_time();
    EXPECT_EQ(query_txt_records(k_record, {silent.address()}, timing, {}, records), TxtQueryEnd::failed);
    const auto cpu = thread_cpu_time() - cpu_before;
    const std::size_t waits = txt_query_socket_waits() - waits_before;
    EXPECT_EQ(silent.questions(), 2u);
    // Two rounds of 1 s, each wait up to 100 ms: some twenty waits.
    EXPECT_GE(waits, 2u);
    EXPECT_LT(waits, 100u);
    EXPECT_LT(cpu, 500ms);
}

// Behind a resolver that truncates as public ones do, a TXT set that fits one UDP answer is read
// from it; one past 512 bytes comes back truncated (TC), without the record looked for, which is
// the last, and is asked again over TCP, where the whole set is found, at the first query.
TEST(PropagationWaitTruncating, TruncatedAnswerIsAskedAgainOverTcp)
{
    const struct {
        const char* name;
        int others;
        bool truncated;
    } cases[] = {
        {"fits one UDP answer", 2, false},
        {"past 512 bytes", 9, true},
    };
    test::ChallTestSrv upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_txt(k_host);
        for (int i = 0; i < c.others; ++i)
            upstream.set_txt(k_host, "left-by-an-earlier-try-" + std::to_string(10 + i) + "-" + std::string(16, 'x'));
        upstream.set_txt(k_host, k_value);
        test::DnsStandin resolver(upstream.dns_port());

        TxtRecords records;
        ASSERT_EQ(query_txt_records(k_record, {resolver.address()}, short_queries(), {}, records),
                  TxtQueryEnd::answered);
        EXPECT_EQ(records.size(), static_cast<std::size_t>(c.others) + 1);
        EXPECT_TRUE(txt_records_hold_value(records, k_value));
        EXPECT_EQ(resolver.udp_questions(), 1u);
        EXPECT_EQ(resolver.truncated_answers(), c.truncated ? 1u : 0u);
        EXPECT_EQ(resolver.tcp_questions(), c.truncated ? 1u : 0u);

        ::setenv("OMBRI_DNS_RESOLVERS", resolver.address().c_str(), 1);
        // A miss at the first query would sleep past the deadline and fail.
        auto found = wait_txt_propagation(k_record, k_value, {}, PropagationTiming{30s, 30s});
        ::unsetenv("OMBRI_DNS_RESOLVERS");
        ASSERT_TRUE(found) << found.error().to_text();
        EXPECT_EQ(resolver.udp_questions(), 2u);
        EXPECT_EQ(resolver.tcp_questions(), c.truncated ? 2u : 0u);
    }
}

// The resolver truncates its UDP answer and its TCP side refuses the connection or never answers:
// the records that fitted the truncated answer are looked in. The value among them is found at the
// first query; one that did not fit is not there to find.
TEST(PropagationWaitTruncating, TruncatedAnswerServesWhenTcpFails)
{
    const struct {
        const char* name;
        test::DnsTcpSide tcp;
        bool value_fits;
    } cases[] = {
        {"TCP refused, the value fits", test::DnsTcpSide::refuses, true},
        {"TCP never answers, the value fits", test::DnsTcpSide::hangs, true},
        {"TCP refused, the value left out", test::DnsTcpSide::refuses, false},
        {"TCP never answers, the value left out", test::DnsTcpSide::hangs, false},
    };
    constexpr int k_others = 9;
    test::ChallTestSrv upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_txt(k_host);
        if (c.value_fits)
            upstream.set_txt(k_host, k_value);
        for (int i = 0; i < k_others; ++i)
            upstream.set_txt(k_host, "left-by-an-earlier-try-" + std::to_string(10 + i) + "-" + std::string(16, 'x'));
        if (!c.value_fits)
            upstream.set_txt(k_host, k_value);
        test::DnsStandin resolver(upstream.dns_port(), c.tcp);

        TxtRecords records;
        // A round long enough for the TCP question to reach the stand-in that never answers it.
        auto rounds = short_queries();
        rounds.query_timeout = 1s;
        ASSERT_EQ(query_txt_records(k_record, {resolver.address()}, rounds, {}, records), TxtQueryEnd::answered);
        EXPECT_GT(records.size(), 0u);
        EXPECT_LT(records.size(), static_cast<std::size_t>(k_others) + 1);
        EXPECT_EQ(txt_records_hold_value(records, k_value), c.value_fits);
        EXPECT_EQ(resolver.truncated_answers(), 1u);
        EXPECT_EQ(resolver.tcp_questions(), c.tcp == test::DnsTcpSide::hangs ? 1u : 0u);

        ::setenv("OMBRI_DNS_RESOLVERS", resolver.address().c_str(), 1);
        PropagationTiming timing;
        timing.deadline = c.value_fits ? 30s : 1s;
        timing.poll_interval = c.value_fits ? 30s : 100ms;
        timing.query_timeout = 300ms;
        auto found = wait_txt_propagation(k_record, k_value, {}, timing);
        ::unsetenv("OMBRI_DNS_RESOLVERS");
        if (c.value_fits) {
            ASSERT_TRUE(found) << found.error().to_text();
            EXPECT_EQ(resolver.udp_questions(), 2u);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code(), ErrorCode::DnsPropagationTimeout);
        }
    }
}

// A negative answer at the first poll (the record is not published yet) is cacheable for an
// hour by its SOA; the next poll must ask again.
TEST(PropagationWaitStandin, NegativeAnswerIsNotKeptAcrossPolls)
{
    StandinResolver server([](std::size_t n) { return n == 0 ? Reply::nxdomain : Reply::txt; });
    ::setenv("OMBRI_DNS_RESOLVERS", server.address().c_str(), 1);
    auto result = wait_txt_propagation(k_record, k_value, {}, short_queries());
    ::unsetenv("OMBRI_DNS_RESOLVERS");
    ASSERT_TRUE(result) << result.error().to_text();
    EXPECT_EQ(server.questions(), 2u);
}

}  // namespace
}  // namespace ombri
