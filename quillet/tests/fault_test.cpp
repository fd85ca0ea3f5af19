// An authority that misbehaves in ways Pebble does not: it rejects every nonce, hands out an
// unreadable nonce or plain-http URLs, sends bodies that cannot be read, or keeps an order
// "processing". Served on loopback, over plain HTTP where the test itself names the URLs and
// over HTTPS where the client follows the authority's own.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"

#include "loopback_server.hpp"
#include "quillet/cert.hpp"
#include "quillet/dir.hpp"
#include "support/scoped_env.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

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
    // The status of the newNonce answers, and their Retry-After when not empty.
    int nonce_status = 200;
    std::string nonce_retry_after;
    // The nonce of the answers to signed requests; their own when empty.
    std::string answer_nonce;
    std::string order_status = "processing";
    bool reject_nonces = false;
    // Rejections carry no new nonce, so every attempt asks for one.
    bool rejections_without_nonce = false;
    // Rejects this many nonces, then accepts them (when reject_nonces is off).
    int reject_first = 0;
    bool reject_signatures = false;
    // Finalize requests are refused as for an order that is no longer ready.
    bool finalize_not_ready = false;
    std::atomic<int> finalizes{0};
    // How long a POST takes to answer, so that concurrent requests overlap.
    std::chrono::milliseconds post_delay{0};
    StepClock clock;
    std::mutex nonces_mutex;
    std::vector<std::string> nonces_posted;

    test::HttpAnswer operator()(const test::HttpAsked& asked)
    {
        if (asked.method == "HEAD") {
            ++heads;
            test::HttpAnswer answer{nonce_status, {{"Replay-Nonce", nonce}}, ""};
            // A refusal names the type of a problem document, as an authority's does, though the
            // answer to a HEAD request carries no body.
            if (nonce_status >= 400)
                answer.headers["Content-Type"] = "application/problem+json";
            if (!nonce_retry_after.empty())
                answer.headers["Retry-After"] = nonce_retry_after;
            return answer;
        }
        const int post = ++posts;
        clock.tick();
        std::this_thread::sleep_for(post_delay);
        {
            std::lock_guard lock(nonces_mutex);
            nonces_posted.push_back(test::protected_member(asked.body, "nonce"));
        }
        if (reject_nonces || post <= reject_first) {
            test::HttpAnswer rejection{
                400,
                {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "n" + std::to_string(post)}},
                R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})"};
            if (rejections_without_nonce)
                rejection.headers.erase("Replay-Nonce");
            return rejection;
        }
        if (reject_signatures)
            return {400, {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "s" + std::to_string(post)}},
                    R"({"type":"urn:ietf:params:acme:error:malformed","detail":"JWS verification error"})"};
        if (asked.path == "/finalize" && (++finalizes, finalize_not_ready))
            return {403, {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", "f"}},
                    R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"Order's status is not acceptable"})"};
        if (asked.path == "/finalize")
            return {200, {{"Replay-Nonce", "f"}}, "{}"};
        return {200,
                {{"Replay-Nonce", answer_nonce.empty() ? "o" : answer_nonce}, {"Content-Type", "application/json"}},
                R"({"status":")" + order_status + R"(","identifiers":[{"type":"dns","value":"a.example"}],)"
                R"("finalize":"https://127.0.0.1/f"})"};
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

// An authority that answers at once gets no more than the bound of attempts, with or without a
// new nonce in each rejection; the error is the authority's own problem.
TEST_F(FaultyAuthority, RejectedNoncesAreRetriedAtMostTheBoundOfAttempts)
{
    for (const bool with_nonce : {true, false}) {
        SCOPED_TRACE(with_nonce ? "rejections carry a nonce" : "rejections carry no nonce");
        m_fake.reject_nonces = true;
        m_fake.rejections_without_nonce = !with_nonce;
        m_fake.posts = 0;
        m_fake.heads = 0;
        // The budget's clock never moves: only the count ends the retries.
        const RetryLimits limits = limits_on_the_fake_clock();
        auto acct = account();
        auto result = signed_post(acct->transport, m_server.url("/order/1"), Json(""), JwsForm::Kid, limits);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "urn:ietf:params:acme:error:badNonce: JWS has an invalid anti-replay nonce");
        EXPECT_EQ(m_fake.posts.load(), RetryLimits{}.attempts);
        EXPECT_EQ(m_fake.heads.load(), with_nonce ? 1 : RetryLimits{}.attempts);
    }
    EXPECT_EQ(RetryLimits{}.attempts, 150);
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
    // RFC 8555 section 6.5.1: a value that is not base64url is no nonce, nor one beyond any
    // authority's length.
    const Case cases[] = {{"byte above 0x7E", "abc\x80"},
                          {"empty", ""},
                          {"quotes and blanks", "ab \"cd\" ef"},
                          {"padding", "abcd=="},
                          {"64 KiB", std::string(64 * 1024, 'A')},
                          {"one byte over the bound", std::string(kMaxNonceBytes + 1, 'A')}};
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

// A newNonce answer that refuses without a nonce (a busy authority) is the error, told by its
// status (the answer to a HEAD request has no body, whatever type it names), with the wait it asks
// for, so that a poll reads again at its pace; a refusal that hands out a nonce all the same lets
// the request go on.
TEST_F(FaultyAuthority, ARefusedNewNonceIsTheError)
{
    struct Case {
        const char* name;
        int status;
        std::string nonce;
        std::string retry_after;
        bool sent;
        std::string error;
    };
    const Case cases[] = {
        {"503 with Retry-After", 503, "", "3", false, "httpReqError: 503 Service Unavailable body: "},
        {"500", 500, "", "", false, "httpReqError: 500 Internal Server Error body: "},
        {"429 with an unreadable nonce", 429, "a b", "", false, "httpReqError: 429 Too Many Requests body: "},
        {"200 without a nonce", 200, "", "", false, "Missing header: replay-nonce"},
        {"503 with a nonce", 503, "fresh", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.nonce = c.nonce;
        m_fake.nonce_status = c.status;
        m_fake.nonce_retry_after = c.retry_after;
        m_fake.posts = 0;
        m_fake.order_status = "valid";
        auto acct = account();
        auto result = post_as_get(acct->transport, m_server.url("/order/1"));
        EXPECT_EQ(m_fake.posts.load(), c.sent ? 1 : 0);
        ASSERT_EQ(result.has_value(), c.sent);
        if (c.sent)
            continue;
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_EQ(result.error().status(), c.status == 200 ? 0 : c.status);
        EXPECT_EQ(result.error().retry_after(), c.retry_after.empty() ? std::nullopt
                                                                      : std::optional<std::string>(c.retry_after));
        EXPECT_EQ(is_server_busy(result.error()), c.status >= 500);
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
    // None of these is a nonce: each is ignored, and the next request takes a kept or fresh one.
    for (const std::string& value : {std::string("bad\x01"), std::string("ab \"cd\" ef"), std::string("a+b/c"),
                                    std::string(64 * 1024, 'A'), std::string(kMaxNonceBytes + 1, 'A')}) {
        HttpResponse unusable;
        unusable.headers.push_back({"replay-nonce", value});
        store_nonce(pool, HttpResult(std::move(unusable)));
    }
    EXPECT_EQ(pool.size(), 10u);
    auto first = take_nonce(pool);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "n1");
    // The longest value taken.
    NoncePool bounded("unused");
    HttpResponse longest;
    longest.headers.push_back({"replay-nonce", std::string(kMaxNonceBytes, '_')});
    store_nonce(bounded, HttpResult(std::move(longest)));
    EXPECT_EQ(bounded.size(), 1u);
}

// An answer whose nonce is no nonce leaves nothing in the pool: the next request asks the
// newNonce URL for a fresh one instead of sending that value back.
TEST_F(FaultyAuthority, AnUnusableNonceOfAnAnswerIsNotSentBack)
{
    m_fake.order_status = "valid";
    m_fake.answer_nonce = "ab \"cd\" ef";
    auto acct = account();
    ASSERT_TRUE(post_as_get(acct->transport, m_server.url("/order/1")));
    ASSERT_TRUE(post_as_get(acct->transport, m_server.url("/order/1")));
    EXPECT_EQ(m_fake.heads.load(), 2);
    std::lock_guard lock(m_fake.nonces_mutex);
    EXPECT_EQ(m_fake.nonces_posted, (std::vector<std::string>{"nonce-ok", "nonce-ok"}));
}

// A finalize refused with orderNotReady may follow an earlier one that was taken (its answer lost
// on the way): the order tells, and one already being issued or issued is gone on with.
TEST_F(FaultyAuthority, FinalizeRefusedAsNotReadyReadsTheOrder)
{
    struct Case {
        std::string status;
        // Empty: the finalisation succeeds.
        std::string error;
    };
    const Case cases[] = {
        {"valid", ""},
        {"pending", "urn:ietf:params:acme:error:orderNotReady: Order's status is not acceptable"},
        // Ready between the request and the read.
        {"ready", "urn:ietf:params:acme:error:orderNotReady: Order's status is not acceptable"},
    };
    m_fake.finalize_not_ready = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        m_fake.order_status = c.status;
        m_fake.finalizes = 0;
        auto key = create_p384_key();
        ASSERT_TRUE(key);
        auto valid = finalize_order(ReadyOrder{test::ready_order(m_server), m_server.url("/order/1"), account()},
                                    std::move(*key), {"a.example"}, 20ms, 300ms);
        EXPECT_EQ(m_fake.finalizes.load(), 1);
        if (c.error.empty()) {
            ASSERT_TRUE(valid) << valid.error().text();
            EXPECT_EQ(valid->order.status.value_or(""), "valid");
            continue;
        }
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().text(), c.error);
        // The caller may wait for the order and send the request again.
        EXPECT_TRUE(is_order_not_ready(valid.error()));
    }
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

// The pacing of a finalisation ends its pauses when told to: a job's cancel ends the wait for
// an order that stays "processing" at once, not after the authority's five-second interval.
TEST_F(FaultyAuthority, FinalisationWaitEndsSoonAfterItsStop)
{
    m_fake.order_status = "processing";
    auto acct = account();
    auto key = create_p384_key();
    ASSERT_TRUE(key);
    std::atomic<bool> stop{false};
    std::thread canceler([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto valid = finalize_order(ReadyOrder{test::ready_order(m_server), m_server.url("/order/1"), acct},
                                std::move(*key), {"a.example"}, 5s, 120s, real_pacing([&] { return stop.load(); }));
    const auto took = std::chrono::steady_clock::now() - started;
    canceler.join();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text(), kPollStopped);
    EXPECT_LT(took, 1300ms);
}

std::string gzip_of(const std::string& data)
{
    z_stream stream{};
    // 31: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

// Every way a body can fail to be read says so, instead of reading as an empty body.
TEST(UnreadableBodies, SayWhatWentWrong)
{
    const std::string order = R"({"identifiers":[],"finalize":"https://127.0.0.1/f","status":"valid"})";
    const std::string too_large = "{\"x\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}";
    const std::string bomb = gzip_of(std::string(64 * 1024 * 1024, ' '));
    auto endless = [](const std::function<bool(std::string_view)>& send) {
        const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
        while (send(chunk)) {
        }
    };
    auto cut_short = [](const std::function<bool(std::string_view)>& send) { send(R"({"identifiers")"); };
    const std::string json = "application/json";
    const std::string problem = "application/problem+json";
    struct Case {
        const char* name;
        test::HttpAnswer answer;
        std::string error;
    };
    const std::string cannot_read = "cannot read the response body: ";
    const Case cases[] = {
        {"readable", {200, {{"Content-Type", json}}, order}, ""},
        {"empty", {200, {{"Content-Type", json}}, ""}, "EOF while parsing a value at line 1 column 0"},
        {"larger than 10 MiB", {200, {{"Content-Type", json}}, too_large},
         cannot_read + "body larger than 10485760 bytes"},
        {"endless chunked", {200, {{"Content-Type", json}, {"Transfer-Encoding", "chunked"}}, "", endless},
         cannot_read + "body larger than 10485760 bytes"},
        {"gzip bomb", {200, {{"Content-Type", json}, {"Content-Encoding", "gzip"}}, bomb},
         cannot_read + "body larger than 10485760 bytes"},
        {"not UTF-8", {200, {{"Content-Type", json}}, "{\"identifiers\":\"\xff\"}"},
         cannot_read + "body is not valid UTF-8"},
        {"closed early", {200, {{"Content-Type", json}, {"Content-Length", "100"}}, "", cut_short},
         cannot_read + "connection error (IO error)"},
        {"problem larger than 10 MiB", {400, {{"Content-Type", problem}}, too_large},
         "problemJsonFail: Failed to deserialize application/problem+json (" + cannot_read +
             "body larger than 10485760 bytes) body: "},
        {"error page larger than 10 MiB", {500, {{"Content-Type", "text/html"}}, too_large},
         "httpReqError: 500 Internal Server Error body: (" + cannot_read + "body larger than 10485760 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackServer server([&](const test::HttpAsked& asked) -> test::HttpAnswer {
            if (asked.method == "HEAD")
                return {200, {{"Replay-Nonce", "n"}}, ""};
            test::HttpAnswer answer = c.answer;
            answer.headers["Replay-Nonce"] = "n";
            return answer;
        });
        auto fetched = fetch_order(test::loopback_account(server), server.url("/order/1"));
        if (c.error.empty()) {
            EXPECT_TRUE(fetched) << fetched.error().text();
            continue;
        }
        ASSERT_FALSE(fetched);
        EXPECT_TRUE(fetched.error().text().starts_with(c.error)) << fetched.error().text().substr(0, 300);
    }
}

// A problem's texts are kept in the records that carry it and travel to logs and events: a few
// KiB of them, the cut marked with the whole size.
TEST(ProblemTexts, AreCutToABound)
{
    const std::string detail(9 * 1024 * 1024, 'd');
    const std::string problem = R"({"type":"urn:ietf:params:acme:error:malformed","detail":")" + detail + "\"}";
    test::LoopbackServer server([&](const test::HttpAsked& asked) -> test::HttpAnswer {
        if (asked.method == "HEAD")
            return {200, {{"Replay-Nonce", "n"}}, ""};
        if (asked.path == "/authz")
            return {200, {{"Content-Type", "application/json"}},
                    R"({"identifier":{"type":"dns","value":"a.example"},"status":"invalid","challenges":[)"
                    R"({"url":"https://127.0.0.1/c","type":"http-01","status":"invalid","error":)" + problem + "}]}"};
        return {400, {{"Content-Type", "application/problem+json"}}, problem};
    });
    auto account = test::loopback_account(server);
    auto fetched = fetch_order(account, server.url("/order/1"));
    ASSERT_FALSE(fetched);
    const std::string& text = fetched.error().text();
    EXPECT_LE(text.size(), kMaxProblemTextBytes + 64);
    EXPECT_TRUE(text.starts_with("urn:ietf:params:acme:error:malformed: ddd"));
    EXPECT_TRUE(text.ends_with("… (9437184 bytes)")) << text.substr(text.size() - 40);

    auto polled = poll_authorization(account, server.url("/authz"), 1ms, 0ms);
    ASSERT_TRUE(polled) << polled.error().text();
    ASSERT_EQ(polled->challenges.size(), 1u);
    ASSERT_TRUE(polled->challenges[0].error && polled->challenges[0].error->detail);
    EXPECT_EQ(*polled->challenges[0].error->detail, std::string(kMaxProblemTextBytes, 'd') + "… (9437184 bytes)");
}

// The client's path from the directory to the certificate; the first error's text, else "".
std::string run_client(const std::string& directory_url, const Trust& trust, std::string* order_url = nullptr)
{
    auto directory = fetch_directory(DirectoryChoice::custom(directory_url), trust);
    if (!directory)
        return directory.error().text();
    auto account = register_new_account(*directory, {"mailto:a@example.com"});
    if (!account)
        return account.error().text();
    auto order = create_order(*account, "a.example", {});
    if (!order)
        return order.error().text();
    if (order_url)
        *order_url = order->url;
    auto authorizations = fetch_authorizations(*order);
    if (!authorizations)
        return authorizations.error().text();
    auto ready = order_ready_for_finalize(*order);
    if (!ready)
        return "order not ready";
    auto key = create_p384_key();
    if (!key)
        return key.error().text();
    auto valid = finalize_order(std::move(*ready), std::move(*key), {"a.example"}, 10ms);
    if (!valid)
        return valid.error().text();
    auto downloaded = download_certificate(std::move(*valid));
    if (!downloaded)
        return downloaded.error().text();
    return {};
}

// Signed requests carry the account's contact and key id, and what is fetched becomes the stored
// certificate: every URL of the authority must be https, a relative Location is resolved against
// the URL of its request, and nothing is sent to a URL that is refused.
TEST(AuthorityUrls, OnlyHttpsUrlsOfTheAuthorityAreFollowed)
{
    test::MiniAuthority authority;
    test::LoopbackServer server([&](const test::HttpAsked& asked) { return authority(asked); }, 0,
                                test::Scheme::Https);
    std::atomic<int> trapped{0};
    test::LoopbackServer trap([&](const test::HttpAsked&) -> test::HttpAnswer {
        ++trapped;
        return {500, {}, ""};
    });
    const Trust trust{server.root_file().string()};
    const auto good = test::MiniAuthority::urls_at(server);
    struct Case {
        const char* name;
        std::string entry;
        std::string value;
        std::string finalize_status;
        std::string error;
    };
    const std::string http = trap.url("/x");
    const Case cases[] = {
        {"all https", "", "", "valid", ""},
        {"finalised after processing", "", "", "processing", ""},
        {"newNonce", "newNonce", http, "valid", "the authority's newNonce URL is not https: " + http},
        {"newAccount", "newAccount", http, "valid", "the authority's newAccount URL is not https: " + http},
        {"unused keyChange", "keyChange", http, "valid", "the authority's keyChange URL is not https: " + http},
        {"account location", "account", http, "valid", "the authority's account URL is not https: " + http},
        {"order location", "order", http, "valid", "the authority's order URL is not https: " + http},
        {"file order location", "order", "file:///etc/passwd", "valid",
         "the authority's order URL is not https: file:///etc/passwd"},
        {"authorization", "authorization", http, "valid", "the authority's authorization URL is not https: " + http},
        {"challenge", "challenge", http, "valid", "the authority's challenge URL is not https: " + http},
        {"finalize", "finalize", http, "valid", "the authority's finalize URL is not https: " + http},
        {"certificate in the answer", "certificate", http, "valid",
         "the authority's certificate URL is not https: " + http},
        {"certificate after processing", "certificate", http, "processing",
         "the authority's certificate URL is not https: " + http},
        {"relative URL in a body", "finalize", "/finalize", "valid",
         "the authority's finalize URL is not https: /finalize"},
        // What the client reads of a header value with a byte outside visible ASCII.
        {"empty order location", "order", "", "valid", "the authority's order URL is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        authority.urls = good;
        if (!c.entry.empty())
            authority.urls[c.entry] = c.value;
        authority.finalize_status = c.finalize_status;
        const std::string error = run_client(server.url("/dir"), trust);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    EXPECT_EQ(trapped.load(), 0);
}

// An account that the authority gives as deactivated or revoked can never be used again: its
// lookup is an error that says so, and an account of any other status is used.
TEST(AccountLookups, ClosedAccountIsAnError)
{
    test::MiniAuthority authority;
    test::LoopbackServer server([&](const test::HttpAsked& asked) { return authority(asked); }, 0,
                                test::Scheme::Https);
    const Trust trust{server.root_file().string()};
    authority.urls = test::MiniAuthority::urls_at(server);
    const struct {
        std::string status;
        std::string error;
    } cases[] = {
        {"valid", ""},
        {"deactivated", std::string(kAccountClosed) + "\"deactivated\""},
        {"revoked", std::string(kAccountClosed) + "\"revoked\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        authority.account_status = c.status;
        EXPECT_EQ(run_client(server.url("/dir"), trust), c.error);
    }
}

// The roots of the authority's HTTPS and its directory come from the caller alone: the
// application's environment variables for them change nothing here.
TEST(ClientSettings, ComeFromTheCallerNotTheEnvironment)
{
    test::MiniAuthority authority;
    test::LoopbackServer server([&](const test::HttpAsked& asked) { return authority(asked); }, 0,
                                test::Scheme::Https);
    authority.urls = test::MiniAuthority::urls_at(server);
    ombri::test::ScopedEnv root("OMBRI_ACME_CA_FILE", server.root_file().string());
    ombri::test::ScopedEnv only("OMBRI_ACME_CA_ONLY", "1");
    ombri::test::ScopedEnv directory("OMBRI_ACME_DIRECTORY_URL", server.url("/dir"));
    EXPECT_EQ(directory_url(DirectoryChoice::staging()), kStagingDirectoryUrl);
    EXPECT_EQ(directory_url(DirectoryChoice::production()), kProductionDirectoryUrl);
    EXPECT_EQ(directory_url(DirectoryChoice::custom(server.url("/x"))), server.url("/x"));

    // Without the root, the loopback authority's certificate is not trusted.
    EXPECT_FALSE(fetch_directory(DirectoryChoice::custom(server.url("/dir"))));
    // Without a file, the system's roots count even when they are turned off.
    EXPECT_FALSE(fetch_directory(DirectoryChoice::custom(server.url("/dir")), Trust{"", false}));
    // Every request of an issuance (nonces, signed requests) goes with the roots given.
    EXPECT_EQ(run_client(server.url("/dir"), Trust{server.root_file().string(), true}), "");
    EXPECT_EQ(run_client(server.url("/dir"), Trust{server.root_file().string(), false}), "");
}

TEST(AuthorityUrls, RelativeLocationsAreResolvedAgainstTheirRequest)
{
    test::MiniAuthority authority;
    test::LoopbackServer server([&](const test::HttpAsked& asked) { return authority(asked); }, 0,
                                test::Scheme::Https);
    const Trust trust{server.root_file().string()};
    authority.urls = {
        {"newNonce", server.url("/nonce")},         {"newAccount", server.url("/acme/new-account")},
        {"newOrder", server.url("/acme/new-order")}, {"revokeCert", server.url("/revoke")},
        {"keyChange", server.url("/key-change")},    {"account", "../account/1"},
        {"order", "/order/7?x=1"},                   {"authorization", server.url("/authz/1")},
        {"challenge", server.url("/challenge/1")},   {"finalize", server.url("/finalize")},
        {"certificate", server.url("/cert")},
    };
    std::string order_url;
    EXPECT_EQ(run_client(server.url("/dir"), trust, &order_url), "");
    EXPECT_EQ(order_url, server.url("/order/7?x=1"));
    std::lock_guard lock(authority.mutex);
    // Every request after the account's carries the resolved account URL as its key id.
    ASSERT_GE(authority.kids.size(), 3u);
    EXPECT_EQ(authority.kids.back(), server.url("/account/1"));
}

}  // namespace
}  // namespace quillet
