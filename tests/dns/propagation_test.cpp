#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/propagation.hpp"
#include "support/challtestsrv.hpp"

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

}  // namespace
}  // namespace ombri
