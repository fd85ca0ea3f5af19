/*
 * Tests the DNSPod client from its pure helpers up to full provider calls. The helpers are the
 * login-token join, the sorted and percent-encoded form body, and the mapping of an answer's
 * status code to an error. The provider calls go against a local HTTP server named by
 * OMBRI_DNSPOD_API_BASE. The fixture builds the API object first, then points the environment at
 * it, and only then builds the provider, so every request goes to that server and is recorded
 * there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "dns/dnspod.hpp"
#include "logs/logger.hpp"
#include "support/dnspod_standin.hpp"
#include "support/http_standin.hpp"
#include "support/logged.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

// Shared id, token and TXT value; request bodies expect the login token as id, "%2C" (the encoded
// comma), then token.
constexpr const char* k_token_id = "13490";
constexpr const char* k_token = "6b5976c68aba5b14a0558b77c17c3932";
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

TEST(DnspodLoginToken, IdAndTokenJoined)
{
    // Id and token are joined by a comma.
    EXPECT_EQ(dnspod_login_token("13490", "tok"), "13490,tok");
    // With an empty id only the token is sent, with no leading comma.
    EXPECT_EQ(dnspod_login_token("", "tok"), "tok");
    // A token that already holds a comma is passed through unchanged and the id is dropped.
    EXPECT_EQ(dnspod_login_token("13490", "1,tok"), "1,tok");
}

TEST(DnspodForm, FieldsInNameOrderValuesEncoded)
{
    // Fields come out sorted by name whatever order they are given in. Values are escaped byte by
    // byte: space becomes %20, '+' becomes %2B, and the two-character line name becomes six UTF-8
    // escapes.
    EXPECT_EQ(dnspod_form_body({{"value", "a b+c"}, {"domain", "example.com"}, {"record_line", "默认"}}),
              "domain=example.com&record_line=%E9%BB%98%E8%AE%A4&value=a%20b%2Bc");
    // No fields gives an empty body with no stray '&'.
    EXPECT_EQ(dnspod_form_body({}), "");
}

// One row of the status table: a label for the trace, the raw JSON answer, and the expected error
// code, or nullopt for success. Message and detail are checked only when a code is set.
struct JudgeCase {
    const char* what;
    const char* answer;
    std::optional<ErrorCode> code;
    const char* message;
    const char* detail;
};

TEST(DnspodAnswer, ErrorsByStatusCode)
{
    // The code must be a JSON string: the number 1 fails with empty parentheses. A missing status
    // or a non-object answer falls back to the fixed detail text.
    const JudgeCase cases[] = {
        {"success", R"({"status":{"code":"1","message":"ok"}})", std::nullopt, nullptr, nullptr},
        {"login failed", R"({"status":{"code":"-1","message":"Login failed."}})", ErrorCode::DnsProviderAuth,
         "DNSPod 认证失败", "Login failed."},
        {"locked after failed logins", R"({"status":{"code":"-8","message":"locked"}})", ErrorCode::DnsProviderAuth,
         "DNSPod 认证失败", "locked"},
        {"code 8", R"({"status":{"code":"8","message":"m"}})", ErrorCode::DnsProviderAuth, "DNSPod 认证失败", "m"},
        {"code 83", R"({"status":{"code":"83","message":"m"}})", ErrorCode::DnsProviderAuth, "DNSPod 认证失败", "m"},
        {"code 6", R"({"status":{"code":"6","message":"m"}})", ErrorCode::DnsProviderAuth, "DNSPod 认证失败", "m"},
        {"code 10", R"({"status":{"code":"10","message":"m"}})", ErrorCode::DnsTxtNotFound, "DNSPod 账户下找不到该域名",
         "m"},
        {"code 12", R"({"status":{"code":"12","message":"m"}})", ErrorCode::DnsTxtNotFound, "DNSPod 账户下找不到该域名",
         "m"},
        {"code 9", R"({"status":{"code":"9","message":"m"}})", ErrorCode::DnsProviderApi, "DNSPod API 错误 (9)", "m"},
        {"code 100", R"({"status":{"code":"100","message":"m"}})", ErrorCode::DnsProviderApi, "DNSPod API 错误 (100)",
         "m"},
        {"other negative code", R"({"status":{"code":"-7","message":"m"}})", ErrorCode::DnsProviderApi,
         "DNSPod API 错误 (-7)", "m"},
        {"code as a number", R"({"status":{"code":1,"message":"m"}})", ErrorCode::DnsProviderApi, "DNSPod API 错误 ()",
         "m"},
        {"no status", R"({"records":[]})", ErrorCode::DnsProviderApi, "DNSPod API 错误 ()", "未知错误"},
        {"answer not an object", R"("1")", ErrorCode::DnsProviderApi, "DNSPod API 错误 ()", "未知错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without an action name, code 6 counts as an authentication failure; the test at the end
        // of the file shows the action-aware case.
        auto judged = judge_dnspod_answer(*json::parse(c.answer));
        if (!c.code) {
            EXPECT_TRUE(judged);
            continue;
        }
        // ASSERT ends the run before error() is read from a value that unexpectedly succeeded.
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), *c.code);
        EXPECT_EQ(judged.error().message(), c.message);
        EXPECT_EQ(judged.error().detail(), c.detail);
    }
}

TEST(DnspodRequest, StatusOfTheHttpAnswerPlaysNoPart)
{
    int status = 500;
    std::string body = R"({"status":{"code":"1","message":"ok"}})";
    // The lambda captures by reference, so changing status and body between calls changes the next
    // answer.
    HttpStandin server([&](const StandinRequest&) { return StandinAnswer{status, body}; });
    ScopedEnv base("OMBRI_DNSPOD_API_BASE", server.url(""));
    // An HTTP 500 whose body carries code "1" still succeeds; only the JSON decides.
    EXPECT_TRUE(dnspod_request(k_token_id, k_token, "Domain.List", {}));
    status = 502;
    body = "<html>bad gateway</html>";
    // HTTP 502 with an HTML body fails because the body cannot be parsed, not because of the
    // status.
    auto answer = dnspod_request(k_token_id, k_token, "Domain.List", {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(answer.error().message(), "解析 DNSPod 响应失败");
    // The action becomes the request path, and the body always carries format=json and the login
    // token.
    EXPECT_EQ(server.requests().at(0).target, "/Domain.List");
    EXPECT_EQ(server.requests().at(0).body, std::string("format=json&login_token=") + k_token_id + "%2C" + k_token);
}

class DnspodClient : public ::testing::Test {
protected:
    // Each fixture test must leave the API object's fault list empty.
    void TearDown() override { EXPECT_EQ(api.faults(), std::vector<std::string>()); }

    // The account owns only these two zones, so "nowhere.org" below is foreign to it.
    DnspodStandin api{k_token_id, k_token, {"example.com", "shop.com.cn"}};
    ScopedEnv base{"OMBRI_DNSPOD_API_BASE", api.base_url()};
    Runtime runtime{2};
    DnspodProvider provider{k_token_id, SecretBytes(std::string_view(k_token))};
};

TEST_F(DnspodClient, AddsTheRecordWithTheExactForm)
{
    // The trailing dot is dropped and the zone is cut off, leaving sub_domain "_acme-challenge".
    auto added = provider.add_txt_record("shop.com.cn", "_acme-challenge.shop.com.cn.", "a b").wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    const auto sent = api.requests().at(0);
    EXPECT_EQ(sent.target, "/Record.Create");
    // All fields are in name order; record_line is fixed and record_type is TXT.
    EXPECT_EQ(sent.body, std::string("domain=shop.com.cn&format=json&login_token=") + k_token_id + "%2C" + k_token +
                             "&record_line=%E9%BB%98%E8%AE%A4&record_type=TXT&sub_domain=_acme-challenge&value=a%20b");
    const auto records = api.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, "a b");
    EXPECT_TRUE(logged("dnspod: added TXT _acme-challenge.shop.com.cn"));
}

TEST_F(DnspodClient, RemovesOnlyTxtRecordsThatHoldTheValue)
{
    // Record 1 holds the value in quotes and record 5 holds it bare; both go. Record 2 stays
    // because its type is lower-case "txt", record 3 because it is a CNAME, and record 4 because
    // its value differs.
    api.add_record({"1", "example.com", "_acme-challenge", "TXT", std::string("\"") + k_value + "\""});
    api.add_record({"2", "example.com", "_acme-challenge", "txt", k_value});
    api.add_record({"3", "example.com", "_acme-challenge", "CNAME", k_value});
    api.add_record({"4", "example.com", "_acme-challenge", "TXT", "other"});
    api.add_record({"5", "example.com", "_acme-challenge", "TXT", k_value});
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    std::vector<std::string> left;
    for (const auto& r : api.records())
        left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{"2", "3", "4"}));
    const auto requests = api.requests();
    // One Record.List, then one Record.Remove each for ids 1 and 5, in list order.
    ASSERT_EQ(requests.size(), 3u);
    // The list is filtered by sub_domain only, with no record type sent.
    EXPECT_EQ(requests[0].body, std::string("domain=example.com&format=json&login_token=") + k_token_id + "%2C" +
                                    k_token + "&sub_domain=_acme-challenge");
    EXPECT_EQ(requests[1].target, "/Record.Remove");
    EXPECT_EQ(requests[1].body, std::string("domain=example.com&format=json&login_token=") + k_token_id + "%2C" +
                                    k_token + "&record_id=1");
    EXPECT_TRUE(logged("dnspod: removed TXT _acme-challenge.example.com"));
}

// Record.List answers "10" for a name without records: there is nothing to delete.
TEST_F(DnspodClient, NoRecordsAtTheNameIsNothingToDelete)
{
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // Only the list request is made; no Remove follows.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(DnspodClient, RefusedTokenAndMissingDomain)
{
    // Checking credentials is a Domain.List call.
    ASSERT_TRUE(provider.test_credentials().wait(runtime));
    EXPECT_EQ(api.requests().at(0).target, "/Domain.List");

    // An empty id sends the bare token, which this server refuses with code -1.
    DnspodProvider wrong{"", SecretBytes(std::string_view(k_token))};
    auto tested = wrong.test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsProviderAuth);
    EXPECT_EQ(tested.error().detail(), "Login failed.");
    EXPECT_EQ(api.requests().at(1).body, std::string("format=json&login_token=") + k_token);

    // 6 on a record action: the domain is not the account's, the token is fine.
    auto added = provider.add_txt_record("", "_acme-challenge.nowhere.org", "v").wait(runtime);
    // Record.Create answers code 6 for a zone outside the account, mapped to not-found, not to an
    // auth failure.
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), ErrorCode::DnsTxtNotFound);
    EXPECT_EQ(added.error().message(), "DNSPod 账户下找不到该域名");
    EXPECT_EQ(added.error().detail(), "Domain id invalid");
    auto removed = provider.remove_txt_record("", "_acme-challenge.nowhere.org", "v").wait(runtime);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), ErrorCode::DnsTxtNotFound);
}

TEST(DnspodAnswer, CodeSixIsTheZoneOnlyOnRecordActions)
{
    const auto answer = *json::parse(R"({"status":{"code":"6","message":"Domain id invalid"}})");
    for (const char* action : {"Record.Create", "Record.List", "Record.Remove"}) {
        SCOPED_TRACE(action);
        // On every record action, code 6 means the zone is missing.
        auto judged = judge_dnspod_answer(answer, action);
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), ErrorCode::DnsTxtNotFound);
        EXPECT_EQ(judged.error().message(), "DNSPod 账户下找不到该域名");
        EXPECT_EQ(judged.error().detail(), "Domain id invalid");
    }
    // The same answer to Domain.List is judged as an authentication failure.
    auto judged = judge_dnspod_answer(answer, "Domain.List");
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code(), ErrorCode::DnsProviderAuth);
}

// A record refused as already there is looked for and counts as placed; an answer that could
// not be read is no refusal, and nothing is looked for.
TEST_F(DnspodClient, OnlyTheApisRefusalIsLookedInto)
{
    // The record already exists, so Record.Create is refused. The follow-up Record.List finds the
    // value, and the add succeeds after two requests.
    api.add_record({"7", "example.com", "_acme-challenge", "TXT", k_value});
    auto added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    ASSERT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(api.requests()[1].target, "/Record.List");
    EXPECT_TRUE(logged("dnspod: TXT _acme-challenge.example.com already there"));

    // A 200 answer with an HTML body; the ScopedEnv below redirects the provider for the rest of
    // the test.
    HttpStandin garbled([](const StandinRequest&) { return StandinAnswer{200, "<html>busy</html>", "text/html"}; });
    ScopedEnv here{"OMBRI_DNSPOD_API_BASE", garbled.url("")};
    added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "解析 DNSPod 响应失败");
    // A single request proves that an unreadable answer triggers no Record.List lookup.
    EXPECT_EQ(garbled.requests().size(), 1u);
}

}  // namespace
}  // namespace ombri::test
