// An authority that misbehaves in ways Pebble does not: it rejects every nonce, hands out an
// unreadable nonce, or keeps an order "processing". Served over plain HTTP on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

#include "loopback_server.hpp"
#include "quillet/cert.hpp"
#include "quillet/dir.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// The nonce in the protected header of a flattened JWS body.
std::string posted_nonce(const std::string& body)
{
    auto jws = ombri::json::parse(body);
    if (!jws || !jws->is_object() || !jws->contains("protected"))
        return "<no jws>";
    auto decoded = ombri::base64url_decode((*jws)["protected"].get<std::string>());
    if (!decoded)
        return "<bad protected>";
    auto header = ombri::json::parse(std::string(decoded->begin(), decoded->end()));
    if (!header || !header->contains("nonce"))
        return "<no nonce>";
    return (*header)["nonce"].get<std::string>();
}

// A clock for the retry budget that moves only when the authority answers a POST.
struct StepClock {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    std::chrono::steady_clock::duration step{0};

    std::chrono::steady_clock::time_point read()
    {
        std::lock_guard lock(mutex);
        return now;
    }
    void tick()
    {
        std::lock_guard lock(mutex);
        now += step;
    }
};

struct FakeAuthority {
    std::atomic<int> heads{0};
    std::atomic<int> posts{0};
    std::string nonce = "nonce-ok";
    std::string order_status = "processing";
    bool reject_nonces = false;
    // Rejects this many nonces, then accepts them (when reject_nonces is off).
    int reject_first = 0;
    bool reject_signatures = false;
    // How long a POST takes to answer, so that concurrent requests overlap.
    std::chrono::milliseconds post_delay{0};
    StepClock clock;
    std::mutex nonces_mutex;
    std::vector<std::string> nonces_posted;

    test::HttpAnswer operator()(const test::HttpAsked& asked)
    {
        if (asked.method == "HEAD") {
            ++heads;
            return {200, {{"Replay-Nonce", nonce}}, ""};
        }
        const int post = ++posts;
        clock.tick();
        std::this_thread::sleep_for(post_delay);
        {
            std::lock_guard lock(nonces_mutex);
            nonces_posted.push_back(posted_nonce(asked.body));
        }
        if (reject_nonces || post <= reject_first)
            return {400, {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "n" + std::to_string(post)}},
                    R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})"};
        if (reject_signatures)
            return {400, {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "s" + std::to_string(post)}},
                    R"({"type":"urn:ietf:params:acme:error:malformed","detail":"JWS verification error"})"};
        if (asked.path == "/finalize")
            return {200, {{"Replay-Nonce", "f"}}, "{}"};
        return {200, {{"Replay-Nonce", "o"}, {"Content-Type", "application/json"}},
                R"({"status":")" + order_status + R"(","identifiers":[{"type":"dns","value":"a.example"}],)"
                R"("finalize":"f"})"};
    }
};

class FaultyAuthority : public ::testing::Test {
protected:
    FaultyAuthority() : m_server([this](const test::HttpAsked& asked) { return m_fake(asked); }) {}

    AcmeAccount account() { return test::loopback_account(m_server); }

    RetryLimits limits_on_the_fake_clock()
    {
        RetryLimits limits;
        limits.now = [this] { return m_fake.clock.read(); };
        return limits;
    }

    FakeAuthority m_fake;
    test::LoopbackServer m_server;
};

// Authorities require every client to name itself; libcurl sends no User-Agent of its own.
TEST(AuthorityRequests, EveryRequestNamesTheProgramAndItsVersion)
{
    std::mutex mutex;
    std::vector<std::string> agents;
    test::LoopbackServer server([&](const test::HttpAsked& asked) -> test::HttpAnswer {
        std::lock_guard lock(mutex);
        auto it = asked.headers.find("user-agent");
        agents.push_back(it == asked.headers.end() ? std::string("<none>") : it->second);
        return {500, {}, "down"};
    });
    EXPECT_FALSE(fetch_directory(DirectoryChoice::custom(server.url("/dir"))));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(agents.empty());
    for (const auto& agent : agents)
        EXPECT_EQ(agent, "Ombri/" OMBRI_VERSION " quillet");
}

// An error text travels to app.log, the job's event and the page's toast.
TEST(AuthorityRequests, ErrorTextsCarryAnExcerptOfALargeBody)
{
    struct Case {
        const char* name;
        std::string content_type;
    };
    const Case cases[] = {{"plain", "text/plain"}, {"problem", "application/problem+json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three-byte characters, so the cut falls inside one unless it looks for the boundary.
        std::string body;
        while (body.size() < 5 * 1024 * 1024)
            body += "错";
        test::LoopbackServer server([&](const test::HttpAsked&) -> test::HttpAnswer {
            return {500, {{"Content-Type", c.content_type}}, body};
        });
        auto directory = fetch_directory(DirectoryChoice::custom(server.url("/dir")));
        ASSERT_FALSE(directory);
        const std::string text = directory.error().full_text();
        EXPECT_LT(text.size(), 2048u);
        EXPECT_TRUE(ombri::utf8::is_valid(text));
        EXPECT_NE(text.find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos) << text.substr(0, 300);
    }
}

// Every nonce rejected: the retries go on, each at once with the nonce of the rejection before,
// until the time budget is spent. The authority moves the budget's clock one second per POST,
// so the tenth rejection spends the ten seconds without the test waiting for them.
TEST_F(FaultyAuthority, RejectedNoncesAreRetriedUntilTheBudgetIsSpent)
{
    m_fake.reject_nonces = true;
    m_fake.clock.step = 1s;
    const RetryLimits limits = limits_on_the_fake_clock();
    auto acct = account();
    // Nonces kept from earlier answers are older than the one each rejection hands out.
    acct->transport.pool->push("kept-1");
    acct->transport.pool->push("kept-2");
    auto result = signed_post(acct->transport, m_server.url("/order/1"), Json(""), JwsForm::Kid, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "urn:ietf:params:acme:error:badNonce: JWS has an invalid anti-replay nonce");
    EXPECT_EQ(m_fake.posts.load(), 10);
    EXPECT_EQ(m_fake.heads.load(), 0);
    std::lock_guard lock(m_fake.nonces_mutex);
    ASSERT_EQ(m_fake.nonces_posted.size(), 10u);
    EXPECT_EQ(m_fake.nonces_posted[0], "kept-1");
    for (std::size_t i = 1; i < m_fake.nonces_posted.size(); ++i)
        EXPECT_EQ(m_fake.nonces_posted[i], "n" + std::to_string(i));
    // The older kept nonce is still there for the next request.
    EXPECT_EQ(acct->transport.pool->pop().value_or(""), "kept-2");
}

TEST_F(FaultyAuthority, RejectedNoncesNeedOnlyTheFirstFreshNonce)
{
    m_fake.reject_nonces = true;
    m_fake.clock.step = 1s;
    const RetryLimits limits = limits_on_the_fake_clock();
    auto acct = account();
    auto result = signed_post(acct->transport, m_server.url("/order/1"), Json(""), JwsForm::Kid, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(m_fake.posts.load(), 10);
    // Only the first attempt needed a fresh nonce; the others took the one of the rejection.
    EXPECT_EQ(m_fake.heads.load(), 1);
}

// Far more rejections in a row than any fixed count of attempts would allow, within the budget.
TEST_F(FaultyAuthority, ARequestGetsThroughAfterManyRejectedNonces)
{
    m_fake.reject_first = 60;
    m_fake.order_status = "valid";
    auto acct = account();
    auto result = post_as_get(acct->transport, m_server.url("/order/1"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(m_fake.posts.load(), 61);
    EXPECT_EQ(m_fake.heads.load(), 1);
}

// A rejected signature is not cured by a new nonce: a few attempts, with time to spare.
TEST_F(FaultyAuthority, RejectedSignaturesAreRetriedAFewTimes)
{
    m_fake.reject_signatures = true;
    const RetryLimits limits = limits_on_the_fake_clock();
    auto acct = account();
    auto result = signed_post(acct->transport, m_server.url("/order/1"), Json(""), JwsForm::Kid, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "urn:ietf:params:acme:error:malformed: JWS verification error");
    EXPECT_EQ(m_fake.posts.load(), limits.signature_attempts);
    EXPECT_EQ(RetryLimits{}.signature_attempts, 4);
}

// Requests sent at once (the names of one order) need one nonce between them: each waits for the
// answer of one on its way rather than asking the authority for a new one.
TEST_F(FaultyAuthority, ConcurrentRequestsLiveOnEachOthersNonces)
{
    m_fake.order_status = "valid";
    m_fake.post_delay = 10ms;
    auto acct = account();
    acct->transport.pool->push("seed");
    constexpr int k_requests = 4;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_requests; ++i)
        threads.emplace_back([&] {
            if (post_as_get(acct->transport, m_server.url("/order/1")))
                ++succeeded;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(succeeded.load(), k_requests);
    EXPECT_EQ(m_fake.posts.load(), k_requests);
    EXPECT_EQ(m_fake.heads.load(), 0);
}

// With nobody left to bring a nonce back, a request asks for its own at once.
TEST_F(FaultyAuthority, AnEmptyPoolWithNothingOnItsWayAsksForANonce)
{
    m_fake.order_status = "valid";
    auto acct = account();
    ASSERT_TRUE(post_as_get(acct->transport, m_server.url("/order/1")));
    ASSERT_TRUE(post_as_get(acct->transport, m_server.url("/order/1")));
    EXPECT_EQ(m_fake.heads.load(), 1);
}

TEST_F(FaultyAuthority, AnUnreadableNonceCountsAsMissing)
{
    struct Case {
        const char* name;
        std::string nonce;
    };
    const Case cases[] = {{"byte above 0x7E", "abc\x80"}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.nonce = c.nonce;
        m_fake.posts = 0;
        auto acct = account();
        auto result = post_as_get(acct->transport, m_server.url("/order/1"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Missing header: replay-nonce");
        EXPECT_EQ(m_fake.posts.load(), 0);
    }
}

TEST_F(FaultyAuthority, NoncesOfAnswersAreKeptAndBounded)
{
    NoncePool pool("unused");
    for (int i = 0; i < 11; ++i) {
        HttpResponse response;
        response.status = 200;
        response.headers.push_back({"Replay-Nonce", "n" + std::to_string(i)});
        store_nonce(pool, HttpResult(std::move(response)));
    }
    HttpResponse unreadable;
    unreadable.headers.push_back({"replay-nonce", "bad\x01"});
    store_nonce(pool, HttpResult(std::move(unreadable)));
    EXPECT_EQ(pool.size(), 10u);
    auto first = take_nonce(pool);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "n1");
}

TEST_F(FaultyAuthority, FinalisationEndsWhenTheOrderStaysProcessing)
{
    struct Case {
        std::string status;
        std::string error;
    };
    const Case cases[] = {
        {"processing", "Order is in status: Some(\"processing\") after waiting 0s"},
        {"ready", "Order is in status: Some(\"ready\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        m_fake.order_status = c.status;
        auto acct = account();
        const ApiOrder order = test::ready_order(m_server);
        auto key = create_p384_key();
        ASSERT_TRUE(key);
        int before = m_fake.posts.load();
        auto valid = finalize_order(ReadyOrder{order, m_server.url("/order/1"), acct}, std::move(*key),
                                    {"a.example"}, 20ms, 300ms);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().text(), c.error);
        if (c.status == "processing") {
            EXPECT_GT(m_fake.posts.load() - before, 3);
        }
    }
}

}  // namespace
}  // namespace quillet
