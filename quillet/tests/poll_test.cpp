// The pace of the authorization and order polls: the backoff schedule and its cap, the
// Retry-After forms, and the polls themselves against a loopback authority on a fake clock, so
// that no test waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "loopback_server.hpp"
#include "quillet/cert.hpp"
#include "quillet/poll.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(PollBackoff, DoublesFromAHundredMillisecondsUpToTheCap)
{
    struct Case {
        const char* name;
        milliseconds cap;
        std::vector<std::optional<milliseconds>> retry_after;
        std::vector<milliseconds> expected;
    };
    const std::optional<milliseconds> none;
    const Case cases[] = {
        {"five seconds",
         5s,
         {none, none, none, none, none, none, none, none},
         {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}},
        {"cap between two steps", 300ms, {none, none, none, none}, {100ms, 200ms, 300ms, 300ms}},
        {"cap of the first step", 100ms, {none, none, none}, {100ms, 100ms, 100ms}},
        // A caller that asks for less than the first step gets its own interval.
        {"cap below the first step", 20ms, {none, none}, {20ms, 20ms}},
        {"retry-after lengthens one pause, the doubling goes on",
         5s,
         {none, 2s, none, none},
         {100ms, 2000ms, 400ms, 800ms}},
        {"retry-after beyond the cap", 5s, {3600s, none}, {5000ms, 200ms}},
        {"retry-after shorter than the step", 5s, {none, 0ms, 50ms}, {100ms, 200ms, 400ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollBackoff backoff(c.cap);
        std::vector<milliseconds> got;
        for (const auto& wish : c.retry_after)
            got.push_back(backoff.next(wish));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(RetryAfter, SecondsAndHttpDates)
{
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
    struct Case {
        const char* value;
        std::optional<milliseconds> expected;
    };
    const Case cases[] = {
        {"0", 0ms},
        {"3", 3000ms},
        {" 120\t", 120'000ms},
        {"0007", 7000ms},
        // Saturates instead of overflowing; the caller's cap applies anyway.
        {"99999999999999999999999999", std::chrono::seconds(1'000'000'000)},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10'000ms},
        {"Sunday, 06-Nov-94 08:49:47 GMT", 10'000ms},
        {"Sun Nov  6 08:49:47 1994", 10'000ms},
        {"Mon, 07 Nov 1994 08:49:37 GMT", 86'400'000ms},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0ms},
        {"Sat, 05 Nov 1994 08:49:37 GMT", 0ms},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0ms},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::ceil<milliseconds>(
                                              std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + 23h + 59min +
                                              59s - now)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"5s", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:47 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:47 GMT", std::nullopt},
        {"sun, 06 nov 1994 08:49:47 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 GMT trailing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_retry_after(c.value, now), c.expected);
    }
}

TEST(RetryAfter, TwoDigitYearsFarAheadBelongToTheCenturyBefore)
{
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15);
    // 2080 is more than 50 years ahead of 2026: the date is 1980, long past.
    EXPECT_EQ(parse_retry_after("Tuesday, 01-Jan-80 00:00:00 GMT", now), 0ms);
    EXPECT_EQ(parse_retry_after("Wednesday, 16-Dec-26 00:00:00 GMT", now), 86'400'000ms);
}

// A monotonic and a wall clock that move only when the poll sleeps; the pauses are kept.
struct FakePacing {
    std::chrono::steady_clock::time_point monotonic{};
    std::chrono::system_clock::time_point wall = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15);
    std::vector<milliseconds> pauses;
    // Once this many pauses were taken, the next sleep gives up.
    std::optional<std::size_t> stop_after;

    PollPacing pacing()
    {
        PollPacing p;
        p.now = [this] { return monotonic; };
        p.wall_now = [this] { return wall; };
        p.sleep = [this](milliseconds pause) {
            if (stop_after && pauses.size() >= *stop_after)
                return false;
            pauses.push_back(pause);
            monotonic += pause;
            wall += pause;
            return true;
        };
        return p;
    }
};

// Answers every read with the next status of `statuses` (the last one over and over) and, when
// set, a Retry-After header. A status of three digits is an HTTP status instead: a problem
// document for 503 and 4xx, an error page for any other.
struct PollingAuthority {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<std::string> retry_after;
    std::size_t reads = 0;
    // The status that the finalize answer shows; none when empty.
    std::string finalize_status;
    // The finalize answer's HTTP status: for 403 an orderNotReady problem, for 503 a busy one,
    // for any other but 200 a malformed one.
    int finalize_http = 200;
    // The finalize answer's Retry-After, when not empty.
    std::string finalize_retry_after;
    std::size_t finalizes = 0;

    test::HttpAnswer operator()(const test::HttpAsked& asked)
    {
        if (asked.method == "HEAD")
            return {200, {{"Replay-Nonce", "n"}}, ""};
        std::lock_guard lock(mutex);
        if (asked.path == "/finalize")
            return finalize_answer();
        const std::size_t at = std::min(reads, statuses.size() - 1);
        ++reads;
        test::HttpAnswer answer{200, {{"Replay-Nonce", "r"}, {"Content-Type", "application/json"}}, ""};
        if (at < retry_after.size() && !retry_after[at].empty())
            answer.headers["Retry-After"] = retry_after[at];
        if (!statuses[at].empty() && statuses[at][0] >= '0' && statuses[at][0] <= '9') {
            answer.status = std::stoi(statuses[at]);
            const bool problem = answer.status == 503 || answer.status < 500;
            answer.headers["Content-Type"] = problem ? "application/problem+json" : "text/html";
            answer.body = problem ? R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"busy"})"
                                  : "<html>Internal Server Error</html>";
            return answer;
        }
        if (asked.path == "/authz/1") {
            answer.body = R"({"identifier":{"type":"dns","value":"a.example"},"status":")" + statuses[at] +
                          R"(","challenges":[]})";
        } else if (asked.path == "/cert") {
            answer.headers["Content-Type"] = "application/pem-certificate-chain";
            answer.body = statuses[at];
        } else {
            answer.body = order_body(statuses[at]);
        }
        return answer;
    }

    test::HttpAnswer finalize_answer()
    {
        ++finalizes;
        test::HttpAnswer answer{200,
                                {{"Replay-Nonce", "f"}, {"Content-Type", "application/json"}},
                                finalize_status.empty() ? "{}" : order_body(finalize_status)};
        if (!finalize_retry_after.empty())
            answer.headers["Retry-After"] = finalize_retry_after;
        if (finalize_http == 200)
            return answer;
        answer.status = finalize_http;
        answer.headers["Content-Type"] = "application/problem+json";
        answer.body = finalize_http == 403
                          ? R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"not ready"})"
                      : finalize_http == 503
                          ? R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"busy"})"
                          : R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad CSR"})";
        return answer;
    }

    static std::string order_body(const std::string& status)
    {
        return R"({"status":")" + status +
               R"(","identifiers":[{"type":"dns","value":"a.example"}],"finalize":"https://127.0.0.1/f",)"
               R"("certificate":"https://127.0.0.1/c"})";
    }
};

class PollPace : public ::testing::Test {
protected:
    PollPace() : m_server([this](const test::HttpAsked& asked) { return m_authority(asked); }) {}

    AcmeAccount account() { return test::loopback_account(m_server); }

    // The authority's answers from now on, counted from the first read; no pause taken yet.
    void answer_reads(std::vector<std::string> statuses, std::vector<std::string> retry_after = {})
    {
        m_authority.reads = 0;
        m_authority.statuses = std::move(statuses);
        m_authority.retry_after = std::move(retry_after);
        m_clock.pauses.clear();
    }

    static PrivateKey certificate_key()
    {
        auto key = create_p384_key();
        if (!key)
            throw std::runtime_error("cannot make a certificate key: " + key.error().text());
        return std::move(*key);
    }

    Result<ApiAuth> poll(milliseconds timeout)
    {
        return poll_authorization(account(), m_server.url("/authz/1"), 5s, timeout, m_clock.pacing());
    }

    PollingAuthority m_authority;
    test::LoopbackServer m_server;
    FakePacing m_clock;
};

TEST_F(PollPace, AuthorizationIsReadAtOnceThenWithGrowingPauses)
{
    m_authority.statuses = {"pending", "pending", "pending", "pending", "valid"};
    auto decided = poll(120s);
    ASSERT_TRUE(decided) << decided.error().text();
    EXPECT_EQ(decided->status, "valid");
    EXPECT_EQ(m_authority.reads, 5u);
    EXPECT_EQ(m_clock.pauses, (std::vector<milliseconds>{100ms, 200ms, 400ms, 800ms}));
}

TEST_F(PollPace, AuthorizationDecidedAtTheFirstReadIsNotWaitedFor)
{
    for (const char* status : {"valid", "invalid", "Pending"}) {
        SCOPED_TRACE(status);
        m_authority.reads = 0;
        m_authority.statuses = {status};
        auto decided = poll(120s);
        ASSERT_TRUE(decided) << decided.error().text();
        EXPECT_EQ(m_authority.reads, 1u);
        EXPECT_TRUE(m_clock.pauses.empty());
    }
}

TEST_F(PollPace, RetryAfterIsHonouredWithinTheInterval)
{
    m_authority.statuses = {"pending", "pending", "pending", "pending", "valid"};
    // Two seconds; an hour (capped at the interval); a date one second ahead of the fake wall
    // clock at the time of the answer; garbage (ignored).
    m_authority.retry_after = {"2", "3600", "", "soon"};
    m_authority.retry_after[2] = "Tue, 15 Dec 2026 00:00:08 GMT";
    auto decided = poll(120s);
    ASSERT_TRUE(decided) << decided.error().text();
    // The third answer comes at 7 s on the wall clock (2 s + 5 s): one more second.
    EXPECT_EQ(m_clock.pauses, (std::vector<milliseconds>{2000ms, 5000ms, 1000ms, 800ms}));
}

// The authority answers a read busy (a 503 asking for a later try, an error page): the read is made
// again after the next pause, or the longer one Retry-After asks for within the interval, and
// only until the time-out. Any other refusal ends the poll at once.
TEST_F(PollPace, BusyAnswersAreReadAgainAtThePollsPace)
{
    m_authority.statuses = {"503", "500", "502", "pending", "valid"};
    m_authority.retry_after = {"2", "3600", "", "", ""};
    auto decided = poll(120s);
    ASSERT_TRUE(decided) << decided.error().text();
    EXPECT_EQ(decided->status, "valid");
    EXPECT_EQ(m_authority.reads, 5u);
    EXPECT_EQ(m_clock.pauses, (std::vector<milliseconds>{2000ms, 5000ms, 400ms, 800ms}));

    m_authority.reads = 0;
    m_authority.statuses = {"503"};
    m_authority.retry_after = {};
    m_clock.pauses.clear();
    auto busy = poll(1s);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "urn:ietf:params:acme:error:serverInternal: busy");
    EXPECT_EQ(busy.error().status(), 503);
    // 0.1 + 0.2 + 0.4, then the 0.3 s left: the read at 1 s is the last.
    EXPECT_EQ(m_clock.pauses, (std::vector<milliseconds>{100ms, 200ms, 400ms, 300ms}));
    EXPECT_EQ(m_authority.reads, 5u);

    m_authority.reads = 0;
    m_authority.statuses = {"404"};
    m_clock.pauses.clear();
    auto refused = poll(120s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(m_authority.reads, 1u);
    EXPECT_TRUE(m_clock.pauses.empty());

    m_authority.reads = 0;
    m_authority.statuses = {"503"};
    m_clock.pauses.clear();
    m_clock.stop_after = 1;
    auto stopped = poll(120s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), kPollStopped);
}

TEST_F(PollPace, PendingAuthorizationTimesOutWithTheInterval)
{
    m_authority.statuses = {"pending"};
    auto decided = poll(120s);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().text(), "Validation timeout: challenge stayed pending for 120s");
    // 0.1 + 0.2 + ... + 3.2 s, then every 5 s: the read at 121.3 s is the first past the limit.
    EXPECT_EQ(m_authority.reads, 30u);
    ASSERT_EQ(m_clock.pauses.size(), 29u);
    for (std::size_t i = 6; i < m_clock.pauses.size(); ++i)
        EXPECT_EQ(m_clock.pauses[i], 5000ms) << i;

    m_authority.reads = 0;
    m_clock.pauses.clear();
    auto at_once = poll(0ms);
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().text(), "Validation timeout: challenge stayed pending for 0s");
    EXPECT_EQ(m_authority.reads, 1u);
    EXPECT_TRUE(m_clock.pauses.empty());
}

TEST_F(PollPace, APacingThatGivesUpEndsThePoll)
{
    m_authority.statuses = {"pending"};
    m_clock.stop_after = 2;
    auto decided = poll(120s);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().text(), kPollStopped);
    EXPECT_EQ(m_authority.reads, 3u);
}

TEST_F(PollPace, FinalisedOrderIsReadWithGrowingPausesAndRetryAfter)
{
    // A finalize answer that shows no status is followed by a read at once; one that shows the
    // order "processing" by a read after the authority's moment to sign.
    // Its Retry-After lengthens that moment, within the interval.
    struct Case {
        const char* finalize_status;
        std::string finalize_retry_after;
        std::vector<milliseconds> pauses;
    };
    const Case cases[] = {
        {"", "", {100ms, 1000ms, 400ms}},
        {"processing", "", {kDecisionAllowance, 100ms, 1000ms, 400ms}},
        {"processing", "3", {3000ms, 100ms, 1000ms, 400ms}},
        {"processing", "3600", {5000ms, 100ms, 1000ms, 400ms}},
        {"processing", "0", {kDecisionAllowance, 100ms, 1000ms, 400ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.finalize_status) + " / Retry-After " + c.finalize_retry_after);
        m_authority.reads = 0;
        m_authority.finalize_status = c.finalize_status;
        m_authority.finalize_retry_after = c.finalize_retry_after;
        m_authority.statuses = {"processing", "processing", "processing", "valid"};
        m_authority.retry_after = {"", "1"};
        m_clock.pauses.clear();
        const ApiOrder order = test::ready_order(m_server);
        auto key = create_p384_key();
        ASSERT_TRUE(key);
        auto valid = finalize_order(ReadyOrder{order, m_server.url("/order/1"), account()}, std::move(*key),
                                    {"a.example"}, 5s, 120s, m_clock.pacing());
        ASSERT_TRUE(valid) << valid.error().text();
        EXPECT_EQ(valid->order.status, "valid");
        EXPECT_EQ(m_authority.reads, 4u);
        EXPECT_EQ(m_clock.pauses, c.pauses);
    }
}

// A finalize request the authority refuses for the moment (busy, or the order not ready) may
// have been taken all the same: one read of the order tells. Taken ("processing" or "valid"), the
// order is awaited as after an answer; not taken, the refusal is the error, with that read for
// the caller, who may send the request again. A refusal of any other kind reads nothing.
TEST_F(PollPace, FinalizeRefusedForTheMomentIsFollowedByOneReadOfTheOrder)
{
    struct Case {
        const char* name;
        int finalize_http;
        std::vector<std::string> statuses;
        bool finalized;
        std::size_t reads;
        std::string error;
        // The status of the read handed to the caller; none when no read was handed.
        std::optional<std::string> last_read;
    };
    const std::string busy = "urn:ietf:params:acme:error:serverInternal: busy";
    const std::string not_ready = "urn:ietf:params:acme:error:orderNotReady: not ready";
    const Case cases[] = {
        {"busy, then processing", 503, {"processing", "valid"}, true, 2, "", "processing"},
        {"busy, then valid", 503, {"valid"}, true, 1, "", "valid"},
        {"busy, still ready", 503, {"ready"}, false, 1, busy, "ready"},
        {"busy, the read busy too", 503, {"503"}, false, 1, busy, std::nullopt},
        {"not ready, pending", 403, {"pending"}, false, 1, not_ready, "pending"},
        {"not ready, then processing", 403, {"processing", "valid"}, true, 2, "", "processing"},
        {"malformed", 400, {"valid"}, false, 0, "urn:ietf:params:acme:error:malformed: bad CSR", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_reads(c.statuses);
        m_authority.finalizes = 0;
        m_authority.finalize_http = c.finalize_http;
        AcmeOrder last_read;
        auto valid = finalize_order(ReadyOrder{test::ready_order(m_server), m_server.url("/order/1"), account()},
                                    certificate_key(), {"a.example"}, 5s, 120s, m_clock.pacing(), &last_read);
        EXPECT_EQ(m_authority.finalizes, 1u);
        EXPECT_EQ(m_authority.reads, c.reads);
        EXPECT_EQ(valid.has_value(), c.finalized);
        if (!valid) {
            EXPECT_EQ(valid.error().text(), c.error);
        }
        EXPECT_EQ(last_read.url.empty() ? std::nullopt : last_read.order.status, c.last_read);
    }
}

// The certificate of a valid order is issued already: its URL answered busy, not found or with an
// error page is asked again at the poll's pace, honouring Retry-After within the interval, until
// the time-out. Any other refusal ends the download at once.
TEST_F(PollPace, CertificateIsAskedForAgainUntilItComes)
{
    const std::string& chain = test::certificate_chain_pem();
    struct Case {
        const char* name;
        std::vector<std::string> statuses;
        std::vector<std::string> retry_after;
        milliseconds timeout;
        bool downloaded;
        std::size_t reads;
        std::vector<milliseconds> pauses;
    };
    const Case cases[] = {
        {"at once", {chain}, {}, 120s, true, 1, {}},
        {"busy, not found, an error page", {"503", "404", "500", chain}, {"2", "", ""}, 120s, true, 4,
         {2000ms, 200ms, 400ms}},
        {"Retry-After beyond the interval", {"503", chain}, {"3600"}, 120s, true, 2, {5000ms}},
        {"busy until the time-out", {"503"}, {}, 1s, false, 5, {100ms, 200ms, 400ms, 300ms}},
        {"refused", {"403", chain}, {}, 120s, false, 1, {}},
        {"rate-limited, then a page that holds no chain", {"429", "<html>maintenance</html>", chain}, {"1", ""}, 120s,
         true, 3, {1000ms, 200ms}},
        {"half a chain", {chain.substr(0, chain.size() / 2), chain}, {}, 120s, true, 2, {100ms}},
        // The last body, for the caller to refuse with its reasons.
        {"no chain until the time-out", {"<html>maintenance</html>"}, {}, 1s, true, 5, {100ms, 200ms, 400ms, 300ms}},
    };
    auto download = [&](milliseconds timeout) {
        ApiOrder order = test::ready_order(m_server);
        order.status = "valid";
        order.certificate = m_server.url("/cert");
        return download_certificate(ValidOrder{order, m_server.url("/order/1"), account(), certificate_key()}, 5s,
                                    timeout, m_clock.pacing());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_reads(c.statuses, c.retry_after);
        auto downloaded = download(c.timeout);
        EXPECT_EQ(downloaded.has_value(), c.downloaded);
        if (downloaded) {
            EXPECT_EQ(downloaded->chain_pem, c.statuses.back());
        } else {
            EXPECT_EQ(downloaded.error().text(), "urn:ietf:params:acme:error:serverInternal: busy");
        }
        EXPECT_EQ(m_authority.reads, c.reads);
        EXPECT_EQ(m_clock.pauses, c.pauses);
    }

    // A pacing that gives up (the job's cancel) ends the wait.
    answer_reads({"503"});
    m_clock.stop_after = 1;
    auto stopped = download(120s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), kPollStopped);
    EXPECT_EQ(m_authority.reads, 2u);
}

}  // namespace
}  // namespace quillet
