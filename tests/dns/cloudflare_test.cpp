/*
 * Checks the Cloudflare DNS client: how cloudflare_failure sorts error answers into authentication
 * and API errors, how cloudflare_request judges an answer by its JSON body rather than its status,
 * and how CloudflareProvider adds, finds and removes TXT records. Table tests call those functions
 * directly. The rest set OMBRI_CLOUDFLARE_API_BASE to a local server, either a CloudflareStandin
 * holding two zones and a token or an HttpStandin with a hand-written answer function. They wait
 * on the provider's result with a Runtime and then read the requests and records the server kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dns/cloudflare.hpp"
#include "logs/logger.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/http_standin.hpp"
#include "support/logged.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

// The only token the fixture's standin accepts; CredentialTest shows another one refused.
constexpr const char* k_token = "cf-token-0123";
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

// One row for cloudflare_failure. Only the code and detail are listed, because the message follows
// from the code.
struct FailureCase {
    const char* what;
    int status;
    const char* answer;
    ErrorCode code;
    const char* detail;
};

TEST(CloudflareFailure, ClassifiesAuthenticationAndApiErrors)
{
    // A code of 1000, 9109, 9119 or 10000 counts as authentication, and so does a 401 or 403
    // status even without such a code. A message holding "auth" in any case, even inside another
    // word, also counts. The detail joins the text messages with "; " and skips the rest. A code
    // beyond 64 bits or with a fraction matches no code, and a body that is not an object gives an
    // empty detail.
    const FailureCase cases[] = {
        {"token refused with 9109", 403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})",
         ErrorCode::DnsProviderAuth, "Invalid access token"},
        {"code 1000", 400, R"({"success":false,"errors":[{"code":1000,"message":"x"}]})", ErrorCode::DnsProviderAuth,
         "x"},
        {"code 9119", 400, R"({"success":false,"errors":[{"code":9119,"message":"y"}]})", ErrorCode::DnsProviderAuth,
         "y"},
        {"the usual 10000 Authentication error", 400,
         R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", ErrorCode::DnsProviderAuth,
         "Authentication error"},
        {"status 401 alone", 401, R"({"success":false,"errors":[{"code":7,"message":"z"}]})",
         ErrorCode::DnsProviderAuth, "z"},
        {"status 403 alone", 403, R"({"success":false,"errors":[]})", ErrorCode::DnsProviderAuth, ""},
        {"capitalised in a message", 400, R"({"success":false,"errors":[{"code":6003,"message":"AUTHENTICATION failed"}]})",
         ErrorCode::DnsProviderAuth, "AUTHENTICATION failed"},
        {"inside another word", 400, R"({"success":false,"errors":[{"code":6003,"message":"oauth broke"}]})",
         ErrorCode::DnsProviderAuth, "oauth broke"},
        {"other code", 400, R"({"success":false,"errors":[{"code":6003,"message":"Invalid request headers"}]})",
         ErrorCode::DnsProviderApi, "Invalid request headers"},
        {"messages joined, one without text skipped", 400,
         R"({"success":false,"errors":[{"code":1,"message":"A"},{"code":2},{"code":3,"message":5},{"message":"B"}]})",
         ErrorCode::DnsProviderApi, "A; B"},
        {"empty errors", 200, R"({"success":false,"errors":[]})", ErrorCode::DnsProviderApi, ""},
        {"errors missing", 200, R"({"success":false})", ErrorCode::DnsProviderApi, ""},
        {"code beyond 64 bits counts as 0", 400,
         R"({"success":false,"errors":[{"code":18446744073709551615,"message":"m"}]})", ErrorCode::DnsProviderApi,
         "m"},
        {"fractional code", 400, R"({"success":false,"errors":[{"code":1000.5,"message":"m"}]})",
         ErrorCode::DnsProviderApi, "m"},
        {"answer not an object", 500, R"([1,2])", ErrorCode::DnsProviderApi, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BackendError error = cloudflare_failure(c.status, *json::parse(c.answer));
        EXPECT_EQ(error.code(), c.code);
        // Only two messages occur, and the code alone picks between them.
        EXPECT_EQ(error.message(), c.code == ErrorCode::DnsProviderAuth ? "Cloudflare 认证失败" : "Cloudflare API 错误");
        EXPECT_EQ(error.detail(), c.detail);
    }
}

struct AnswerCase {
    const char* what;
    int status;
    const char* body;
    bool ok;
    const char* message;  // of the failure
};

TEST(CloudflareRequest, AnswerIsJudgedByItsBody)
{
    // success must be the JSON boolean true. A true success wins over a 500 status, the text
    // "true" fails as an API error, and a body that is not JSON, an empty one included, is a parse
    // failure.
    const AnswerCase cases[] = {
        {"success with an error status", 500, R"({"success":true,"result":[]})", true, nullptr},
        {"success as text", 200, R"({"success":"true","result":[]})", false, "Cloudflare API 错误"},
        {"HTML page", 502, "<html><body>Bad gateway</body></html>", false, "解析 Cloudflare 响应失败"},
        {"empty body", 200, "", false, "解析 Cloudflare 响应失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpStandin server([&](const StandinRequest&) { return StandinAnswer{c.status, c.body}; });
        ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", server.url("/client/v4"));
        auto answer = cloudflare_request(k_token, http::Method::Get, "/zones?per_page=1", std::nullopt);
        EXPECT_EQ(answer.has_value(), c.ok);
        if (!answer) {
            EXPECT_EQ(answer.error().message(), c.message);
            EXPECT_EQ(answer.error().code(), ErrorCode::DnsProviderApi);
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request path is appended to the base URL's own path, /client/v4.
        EXPECT_EQ(requests[0].target, "/client/v4/zones?per_page=1");
        ASSERT_TRUE(requests[0].header("Authorization"));
        // The token travels as a Bearer Authorization header on every request.
        EXPECT_EQ(*requests[0].header("Authorization"), std::string("Bearer ") + k_token);
    }
}

TEST(CloudflareRequest, NoAnswerIsAConnectionFailure)
{
    std::string url;
    {
        // The server goes away at the end of this block, so the URL it gave reaches nothing when
        // the request is made.
        HttpStandin closed([](const StandinRequest&) { return StandinAnswer{}; });
        url = closed.url("/client/v4");
    }
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", url);
    auto answer = cloudflare_request(k_token, http::Method::Get, "/zones?per_page=1", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(answer.error().message(), "无法连接 Cloudflare 服务");
    ASSERT_TRUE(answer.error().detail());
    // The detail holds the transport's reason, which mentions the connection.
    EXPECT_NE(answer.error().detail()->find("connection"), std::string::npos) << *answer.error().detail();
}

class CloudflareClient : public ::testing::Test {
protected:
    // Zone names map to ids; the provider holds the same token the standin accepts.
    CloudflareStandin api{k_token, {{"example.com", "zone-ex"}, {"other.org", "zone-ot"}}};
    ScopedEnv base{"OMBRI_CLOUDFLARE_API_BASE", api.base_url()};
    Runtime runtime{2};
    CloudflareProvider provider{SecretBytes(std::string_view(k_token))};
};

TEST_F(CloudflareClient, AddsTheRecordWithoutTheTrailingDot)
{
    // The name has a trailing dot and a capital letter; the zone is still looked up by the first
    // argument.
    auto added = provider.add_txt_record("example.com", "_acme-challenge.Example.com.", k_value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    EXPECT_TRUE(api.faults().empty());
    const auto records = api.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].zone_id, "zone-ex");
    // The trailing dot is dropped and the case kept as given.
    EXPECT_EQ(records[0].name, "_acme-challenge.Example.com");
    EXPECT_EQ(records[0].content, k_value);
    EXPECT_EQ(records[0].ttl, 120);

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // The zone id is looked up by name first, then the record is posted under that id.
    EXPECT_EQ(requests[0].target, "/client/v4/zones?name=example.com");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/client/v4/zones/zone-ex/dns_records");
    // The body's keys come out sorted: content, name, ttl, type.
    EXPECT_EQ(requests[1].body, std::string(R"({"content":")") + k_value +
                                    R"(","name":"_acme-challenge.Example.com","ttl":120,"type":"TXT"})");
    // The log line keeps the name as passed, trailing dot included.
    EXPECT_TRUE(logged("cloudflare: added TXT _acme-challenge.Example.com."));
}

TEST_F(CloudflareClient, RemovesEveryRecordThatHoldsTheValue)
{
    // r1 holds the value in quotes and r3 holds it bare, so both go; r2 holds another value and r4
    // has another name, and neither is deleted.
    api.add_record({"r1", "zone-ex", "_acme-challenge.example.com", std::string("\"") + k_value + "\"", 120});
    api.add_record({"r2", "zone-ex", "_acme-challenge.example.com", "other value", 120});
    api.add_record({"r3", "zone-ex", "_acme-challenge.example.com", k_value, 120});
    api.add_record({"r4", "zone-ex", "www.example.com", k_value, 120});
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com.", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    const auto left = api.records();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "r2");
    EXPECT_EQ(left[1].id, "r4");
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The listing asks only for TXT at the name without its trailing dot, so r4 is never listed.
    EXPECT_EQ(requests[1].target, "/client/v4/zones/zone-ex/dns_records?type=TXT&name=_acme-challenge.example.com");
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].target, "/client/v4/zones/zone-ex/dns_records/r1");
    EXPECT_EQ(requests[3].target, "/client/v4/zones/zone-ex/dns_records/r3");
}

TEST_F(CloudflareClient, NothingToRemoveTakesTwoRequests)
{
    api.add_record({"r1", "zone-ex", "_acme-challenge.example.com", "other", 120});
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // A zone lookup and a listing; r1's value differs, so no deletion follows.
    EXPECT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(api.records().size(), 1u);
}

TEST_F(CloudflareClient, ZoneMissingFromTheAccount)
{
    auto added = provider.add_txt_record("nowhere.net", "_acme-challenge.nowhere.net", k_value).wait(runtime);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), ErrorCode::DnsTxtNotFound);
    EXPECT_EQ(added.error().message(), "Cloudflare 账户下找不到该域名");
    EXPECT_FALSE(added.error().detail());
    // A zone lookup that finds nothing ends the add after one request, with no detail.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(CloudflareClient, CredentialTest)
{
    auto tested = provider.test_credentials().wait(runtime);
    ASSERT_TRUE(tested) << tested.error().to_text();
    // The credential test is a zone listing of one entry.
    EXPECT_EQ(api.requests().at(0).target, "/client/v4/zones?per_page=1");

    CloudflareProvider wrong{SecretBytes(std::string_view("not-the-token"))};
    tested = wrong.test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsProviderAuth);
    // The wrong token gets the standin's "Authentication error" answer, which becomes the detail.
    EXPECT_EQ(tested.error().detail(), "Authentication error");
}

// Ids from the answers go into the path: one that is not of the API's form is refused before
// any request carries it (and the token) elsewhere.
TEST(CloudflareIds, IdsNotOfTheApisFormAreRefused)
{
    // The bad ids include path climbing, a slash, an empty string, an encoded slash, blanks,
    // non-ASCII letters and a 65-character id.
    const char* bad_ids[] = {"../../../../evil?x=1#", "..", "a/b", "", "zone%2Fx", "id with blanks",
                             "\u00e9t\u00e9", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"};
    for (const char* bad : bad_ids) {
        const json::Json bad_json = std::string(bad);
        // Each bad id is tried twice: once as the zone id on an add and once as a record id on a
        // removal.
        for (const bool in_zone : {true, false}) {
            SCOPED_TRACE(std::string(bad) + (in_zone ? " as zone id" : " as record id"));
            HttpStandin server([&](const StandinRequest& request) -> StandinAnswer {
                if (request.path() == "/client/v4/zones") {
                    json::Json zone = {{"id", in_zone ? bad_json : json::Json("z1")}};
                    return {200, json::dump(json::Json{{"success", true}, {"result", json::Json::array({zone})}})};
                }
                if (request.method == "GET") {
                    json::Json record = {{"id", bad_json}, {"content", "v1"}};
                    return {200, json::dump(json::Json{{"success", true}, {"result", json::Json::array({record})}})};
                }
                return {200, R"({"success":true,"result":{}})"};
            });
            ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", server.url("/client/v4"));
            Runtime runtime(2);
            CloudflareProvider provider{SecretBytes(std::string_view(k_token))};
            // The first argument is empty; the server answers any zone lookup with its single
            // zone.
            auto done = in_zone ? provider.add_txt_record("", "_acme-challenge.example.com", "v1").wait(runtime)
                                : provider.remove_txt_record("", "_acme-challenge.example.com", "v1").wait(runtime);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().code(), ErrorCode::DnsProviderApi);
            const auto requests = server.requests();
            // As a zone id, the bad value stops the add after the zone lookup. As a record id, it
            // stops the removal after the listing. Either way no request carries it in a path.
            ASSERT_EQ(requests.size(), in_zone ? 1u : 2u);
            for (const auto& request : requests) {
                EXPECT_EQ(request.method, "GET");
                // Only GETs under /client/v4/zones are sent; no POST or DELETE reaches the bad id.
                EXPECT_TRUE(request.target.starts_with("/client/v4/zones")) << request.target;
            }
        }
    }
}

// The record left by an earlier clean-up that failed is the job's: placed, and removed after.
TEST_F(CloudflareClient, AnIdenticalRecordCountsAsPlaced)
{
    // left1 already holds the value at the name, so the add creates nothing and logs that it is
    // there.
    api.add_record({"left1", "zone-ex", "_acme-challenge.example.com", k_value, 120});
    auto added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    EXPECT_EQ(api.records().size(), 1u);
    EXPECT_TRUE(logged("cloudflare: TXT _acme-challenge.example.com already there"));
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // The removal then deletes left1, the record the add counted as placed.
    EXPECT_TRUE(api.records().empty());

    // Another value at the name is a record of its own.
    api.add_record({"other", "zone-ex", "_acme-challenge.example.com", "another value", 120});
    // A record with another value at the name does not count, so the add creates a second record.
    ASSERT_TRUE(provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime));
    EXPECT_EQ(api.records().size(), 2u);
}

// The first deletion succeeds, the second fails and ends the removal: the third record is not
// asked for.
TEST(CloudflareRemoval, StopsAtTheFirstFailedDeletion)
{
    // a and c hold v1; b holds "xv1x" and is also taken as a match, since a deletion of b is sent.
    const std::string list = std::string(R"({"success":true,"result":[)") + R"({"id":"a","content":"v1"},)" +
                             R"({"id":"b","content":"xv1x"},{"id":"c","content":"v1"}]})";
    HttpStandin server([&](const StandinRequest& request) -> StandinAnswer {
        if (request.method == "GET" && request.path() == "/client/v4/zones")
            return {200, R"({"success":true,"result":[{"id":"z"}]})"};
        if (request.method == "GET")
            return {200, list};
        // Only the deletion of b fails, with a 500 and code 1002.
        if (request.target.ends_with("/b"))
            return {500, R"({"success":false,"errors":[{"code":1002,"message":"internal"}]})"};
        return {200, R"({"success":true,"result":{}})"};
    });
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", server.url("/client/v4"));
    Runtime runtime(2);
    CloudflareProvider provider{SecretBytes(std::string_view(k_token))};
    // The pid in the name keeps log lines left by other tests from being counted below.
    const std::string name = "_acme-challenge.stop" + std::to_string(::getpid()) + ".example.com";
    auto removed = provider.remove_txt_record("", name, "v1").wait(runtime);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(removed.error().detail(), "internal");
    const auto requests = server.requests();
    // The zone lookup, the listing, then the deletions of a and b; c is never asked for.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[2].target.ends_with("/dns_records/a"));
    EXPECT_TRUE(requests[3].target.ends_with("/dns_records/b"));
    int lines = 0;
    for (const auto& entry : get_logs(1000))
        lines += entry.msg == "cloudflare: removed TXT " + name;
    // Only a's removal is logged, exactly once.
    EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace ombri::test
