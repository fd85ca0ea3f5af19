// The HTTP client keeps its handles and connections between requests: nothing of one request's
// settings may reach the next, and requests from many threads at once each get their own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

// Answers with the method, target, the x-job header or "none", and the body, so each response
// shows exactly which settings reached the server. For example, a header left on a reused handle
// would turn job=none into job=first.
test::StandinAnswer echo(const test::StandinRequest& request)
{
    // The first case sends the header as X-Job and still expects job=first, so the name is looked
    // up in lower case here.
    const std::string* job = request.header("x-job");
    return {200, request.method + " " + request.target + " job=" + (job ? *job : "none") + " body=" + request.body,
            "text/plain"};
}

TEST(HttpClient, NoSettingOfOneRequestReachesTheNext)
{
    test::HttpStandin standin(echo);
    struct Case {
        const char* name;
        http::Request request;
        std::string answer;
        // True where the body is expected to fail while the request itself succeeds, and the
        // expected answer is then empty.
        bool body_error;
    };
    // Defaults are no headers, an empty body and a 10 MiB limit (10 * 1024 * 1024 = 10485760
    // bytes). Only the "small body limit" case lowers it, so the request after it shows whether
    // the limit of 4 stayed on the handle.
    auto make = [&](http::Method method, std::string path, std::vector<http::Header> headers = {},
                    std::string body = {}, std::size_t max_body = 10 * 1024 * 1024) {
        http::Request request;
        request.method = method;
        request.url = standin.url(path);
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.max_body_bytes = max_body;
        return request;
    };
    // One after the other on the same origin, so every request after the first takes the
    // handle the one before it left.
    const Case cases[] = {
        {"post with a header", make(http::Method::Post, "/a", {{"X-Job", "first"}}, "one"), "POST /a job=first body=one", false},
        {"head", make(http::Method::Head, "/b"), "", false},
        {"plain get", make(http::Method::Get, "/c"), "GET /c job=none body=", false},
        {"small body limit", make(http::Method::Get, "/d", {}, {}, 4), "", true},
        {"get after the limit", make(http::Method::Get, "/e"), "GET /e job=none body=", false},
        {"delete", make(http::Method::Delete, "/f"), "DELETE /f job=none body=", false},
        {"get after the delete", make(http::Method::Get, "/g"), "GET /g job=none body=", false},
    };
    // The 4-byte limit meets the 21-byte answer "GET /d job=none body=", so that body comes back
    // empty with status 200. The GETs after the limit and after the delete expect their full
    // answers, so neither the limit nor the method may carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http::send(c.request);
        // Stops at the first request that fails outright and prints its error, since the later
        // cases depend on the earlier ones having run.
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.answer);
        // A body that fails is reported in body_error while the response still holds status 200,
        // not as a failed request.
        EXPECT_EQ(response->body_error.has_value(), c.body_error);
    }
    // Exactly one request per case, seven in all, so none was retried or dropped.
    auto seen = standin.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    // The HEAD case's empty body alone can't tell a real HEAD from a GET whose body was thrown
    // away, so the method the server saw is checked.
    EXPECT_EQ(seen[1].method, "HEAD");
}

TEST(HttpClient, RequestsFromManyThreadsAtOnceEachGetTheirOwnAnswer)
{
    test::HttpStandin standin(echo);
    // Eight threads with 15 requests each give 120 requests in flight on the shared client at
    // once.
    constexpr int k_threads = 8;
    constexpr int k_requests = 15;
    // Every thread adds to this counter, and it is checked once after all threads are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_requests; ++i) {
                http::Request request;
                request.url = standin.url("/t" + std::to_string(t) + "/" + std::to_string(i));
                // The thread number goes in both the path and the header, so an answer or a header
                // crossing between threads breaks the comparison.
                request.headers = {{"X-Job", std::to_string(t)}};
                auto response = http::send(request);
                // For example, thread 3's request 7 expects "GET /t3/7 job=3 body=".
                const std::string expected = "GET /t" + std::to_string(t) + "/" + std::to_string(i) + " job=" +
                                             std::to_string(t) + " body=";
                // A request that fails outright counts as wrong too, not only a mismatched body.
                if (!response || response->body != expected)
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // 8 * 15 = 120 requests must reach the server, none lost or repeated.
    EXPECT_EQ(standin.requests().size(), std::size_t{k_threads * k_requests});
}

// A body that stops coming ends with the request's time limit, and the response says so.
TEST(HttpClient, StalledBodyEndsWithItsTimeLimit)
{
    test::HttpStandin standin([](const test::StandinRequest&) {
        // 1000 bytes are promised, but pause_after makes the standin stop partway, so the body
        // never completes.
        test::StandinAnswer answer{200, std::string(1000, 'a'), "application/json"};
        answer.pause_after = 10;
        return answer;
    });
    http::Request request;
    request.url = standin.url("/stalled");
    // 500 ms bounds the whole request, so a stall after the headers still ends it.
    request.timeout = std::chrono::milliseconds(500);
    auto response = http::send(request);
    // The standin is released only after send has given up, so the stall lasts the whole time
    // limit.
    standin.release();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // The part of the body received before the stall is not kept.
    EXPECT_TRUE(response->body.empty());
    ASSERT_TRUE(response->body_error);
    EXPECT_NE(response->body_error->find("timed out"), std::string::npos) << *response->body_error;
}

// Anyone on the way can answer a plain http request: a redirect from https never goes there,
// while one from plain http (a stand-in on loopback) may.
TEST(HttpClient, RedirectsNeverLeaveHttps)
{
    const test::TestChain chain = test::make_test_chain(2, test::TestKeyType::ec_p384, "localhost");
    test::TempDir dir;
    const auto root = dir.path() / "root.pem";
    // The root is the last certificate in chain_pem, found by the last BEGIN marker, so root.pem
    // holds only the root.
    test::write_file(root, chain.chain_pem.substr(chain.chain_pem.rfind("-----BEGIN CERTIFICATE-----")));
    std::string plain_target;
    // Captures plain_target by reference, because the target URL exists only once this standin is
    // built and is filled in just after.
    test::HttpStandin plain([&](const test::StandinRequest& request) {
        if (request.path() == "/target")
            return test::StandinAnswer{200, "plain", "text/plain"};
        test::StandinAnswer moved{302, ""};
        moved.headers.emplace_back("Location", plain_target);
        return moved;
    });
    plain_target = plain.url("/target");
    std::string secure_target;
    test::HttpStandin secure(
        [&](const test::StandinRequest& request) {
            if (request.path() == "/target")
                return test::StandinAnswer{200, "secure", "text/plain"};
            test::StandinAnswer moved{302, ""};
            // /to-http sends the client to the plain standin and any other path to the secure
            // standin's own /target.
            moved.headers.emplace_back("Location", request.path() == "/to-http" ? plain_target : secure_target);
            return moved;
        },
        test::StandinTls{chain.chain_pem, chain.leaf_key_pem, "localhost"});
    secure_target = secure.url("/target");
    struct Case {
        const char* name;
        std::string url;
        // Empty: the redirect is refused.
        std::string answer;
    };
    const Case cases[] = {
        {"https to http", secure.url("/to-http"), ""},
        {"https to https", secure.url("/to-https"), "secure"},
        {"http to http", plain.url("/moved"), "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.url = c.url;
        // Allows redirects at all, and trusts only the test root, so the secure standin's chain is
        // the only one that verifies.
        request.max_redirects = 5;
        request.extra_ca_file = root.string();
        request.system_roots = false;
        auto response = http::send(request);
        // A refused redirect fails the whole request with an "invalid url" error instead of
        // returning the 302.
        if (c.answer.empty()) {
            ASSERT_FALSE(response.has_value()) << response->status;
            EXPECT_TRUE(response.error().starts_with("invalid url")) << response.error();
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->body, c.answer);
    }
    // Only the redirect from plain http reached the plain server's target.
    EXPECT_EQ(plain.requests().size(), 2u);
}

}  // namespace
}  // namespace ombri
