/*
 * Checks the Aliyun DNS client, from request signing to TXT record changes. The pure helpers come
 * first: the canonical query, the string to sign and the signature are compared with exact
 * strings, and judge_aliyun_answer is driven through a table of status and body pairs. The
 * AliyunClient fixture then sets OMBRI_ALIYUN_API_BASE to an AliyunStandin that knows the key pair
 * and two zones, and runs an AliyunProvider against it. Each provider call returns something that
 * is waited on with a Runtime; the test then reads the standin's records, raw requests and decoded
 * parameters to see what was sent and in what order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "dns/aliyun.hpp"
#include "logs/logger.hpp"
#include "support/aliyun_standin.hpp"
#include "support/http_standin.hpp"
#include "support/logged.hpp"
#include "support/percent_encoding.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

constexpr const char* k_key_id = "LTAI5tExampleKeyId";
constexpr const char* k_key_secret = "s3cr3t+/=Example";
// A TXT value shared by the tests; AddsTheRecordUnderItsZone appends ":a b" to it to see how a
// colon and a blank are encoded on the wire.
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

TEST(AliyunSignature, StringToSignOfTheDocumentedExample)
{
    const AliyunParams params{
        {"Action", "DescribeDomains"}, {"Format", "JSON"}, {"PageSize", "1"}, {"Timestamp", "2024-05-01T08:00:00Z"}};
    // Parameters are sorted by name, and each value is percent-encoded before joining with '&', so
    // the timestamp's ':' becomes %3A.
    EXPECT_EQ(aliyun_canonical_query(params),
              "Action=DescribeDomains&Format=JSON&PageSize=1&Timestamp=2024-05-01T08%3A00%3A00Z");
    // The string to sign is GET&%2F& followed by the canonical query encoded once more, which is
    // why '=' and '&' become %3D and %26 and the earlier %3A becomes %253A.
    EXPECT_EQ(aliyun_string_to_sign(params),
              "GET&%2F&Action%3DDescribeDomains%26Format%3DJSON%26PageSize%3D1%26Timestamp%3D2024-05-01T08%253A00%253A00Z");
    // The HMAC key is the secret with '&' appended, here "key&", and the result is base64 text.
    EXPECT_EQ(aliyun_signature("key", params), hmac_sha1_base64("key&", aliyun_string_to_sign(params)));
}

TEST(AliyunSignature, TimestampInWholeSecondsWithZ)
{
    const auto at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8) +
                    std::chrono::milliseconds(999);
    // The 999 ms are dropped, not rounded: 08:00:00.999 gives 08:00:00Z.
    EXPECT_EQ(aliyun_timestamp(at), "2024-05-01T08:00:00Z");
}

// One row for judge_aliyun_answer: a status, a JSON body, and either no code, meaning success is
// expected, or the code, message and detail the error must carry.
struct JudgeCase {
    const char* what;
    int status;
    const char* answer;
    std::optional<ErrorCode> code;  // none: success
    const char* message;
    const char* detail;
};

// Exact messages for a refused key id, a wrong secret and a missing DNS permission;
// RefusedCredentialsAndAMissingDomain reuses the first two.
constexpr const char* k_key_id_message =
    "阿里云认证失败：AccessKey ID 不存在或已禁用（请在阿里云 RAM 访问控制中核对 AccessKey ID 并完整复制）";
constexpr const char* k_secret_message =
    "阿里云认证失败：AccessKey Secret 不正确（Secret 仅在创建密钥时显示一次，请重新创建密钥并完整复制 ID 和 Secret）";
constexpr const char* k_permission_message =
    "阿里云密钥有效，但账号没有 DNS 管理权限（RAM 子账号需授权 AliyunDNSFullAccess）";

TEST(AliyunAnswer, ErrorsByCodeThenByStatus)
{
    // The rows fix the order of judgment. A non-empty text Code decides the error whatever the
    // status, even 200. An empty Code, or one that is not text, counts as none, and with 200 that
    // is success. Only without a Code does a status such as 404 or 599 give an HTTP error that
    // names the status and its reason phrase, with the raw body as detail. A missing or non-text
    // Message becomes 未知错误. Forbidden.DomainNotExist takes the permission message, not the
    // missing-domain one.
    const JudgeCase cases[] = {
        {"plain success", 200, R"({"RequestId":"r"})", std::nullopt, nullptr, nullptr},
        {"empty code", 200, R"({"Code":""})", std::nullopt, nullptr, nullptr},
        {"code not a text", 200, R"({"Code":5})", std::nullopt, nullptr, nullptr},
        {"code with status 200", 200, R"({"Code":"Throttling.User","Message":"slow down"})", ErrorCode::DnsProviderApi,
         "阿里云 API 错误: Throttling.User", "slow down"},
        {"unknown key id", 404, R"({"Code":"InvalidAccessKeyId.NotFound","Message":"m"})", ErrorCode::DnsProviderAuth,
         k_key_id_message, "m"},
        {"disabled key id", 400, R"({"Code":"InvalidAccessKeyId.Inactive","Message":"m"})", ErrorCode::DnsProviderAuth,
         k_key_id_message, "m"},
        {"wrong secret", 400, R"({"Code":"SignatureDoesNotMatch","Message":"m"})", ErrorCode::DnsProviderAuth,
         k_secret_message, "m"},
        {"no permission", 403, R"({"Code":"Forbidden.RAM","Message":"m"})", ErrorCode::DnsProviderAuth,
         k_permission_message, "m"},
        {"permission before domain", 400, R"({"Code":"Forbidden.DomainNotExist","Message":"m"})",
         ErrorCode::DnsProviderAuth, k_permission_message, "m"},
        {"domain missing", 400, R"({"Code":"DomainNotExist","Message":"m"})", ErrorCode::DnsTxtNotFound,
         "阿里云账户下找不到该域名", "m"},
        {"domain name missing", 400, R"({"Code":"InvalidDomainName.NoExist","Message":"m"})", ErrorCode::DnsTxtNotFound,
         "阿里云账户下找不到该域名", "m"},
        {"domain of another account", 400, R"({"Code":"IncorrectDomainUser","Message":"m"})",
         ErrorCode::DnsTxtNotFound, "阿里云账户下找不到该域名", "m"},
        {"no message", 400, R"({"Code":"Other"})", ErrorCode::DnsProviderApi, "阿里云 API 错误: Other", "未知错误"},
        {"message not a text", 400, R"({"Code":"Other","Message":1})", ErrorCode::DnsProviderApi, "阿里云 API 错误: Other",
         "未知错误"},
        {"status without code", 404, R"({"a":1})", ErrorCode::DnsProviderApi, "阿里云 HTTP 错误: 404 Not Found",
         R"({"a":1})"},
        {"status without a phrase", 599, R"([])", ErrorCode::DnsProviderApi,
         "阿里云 HTTP 错误: 599 <unknown status code>", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every answer text in the table is valid JSON, so dereferencing the parse result holds
        // here.
        auto judged = judge_aliyun_answer(c.status, *json::parse(c.answer));
        if (!c.code) {
            EXPECT_TRUE(judged);
            continue;
        }
        // An ASSERT ends the whole test, not just this row, so a row that wrongly succeeds hides
        // the checks of the rows after it.
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), *c.code);
        EXPECT_EQ(judged.error().message(), c.message);
        EXPECT_EQ(judged.error().detail(), c.detail);
    }
}

TEST(AliyunRequest, BodyThatIsNotJsonIsAParseFailure)
{
    // The 502 comes with an HTML body; the parse failure is what gets reported, not an HTTP status
    // error.
    HttpStandin server([](const StandinRequest&) { return StandinAnswer{502, "<html>bad gateway</html>"}; });
    ScopedEnv base("OMBRI_ALIYUN_API_BASE", server.url("/"));
    auto answer = aliyun_request(k_key_id, k_key_secret, "DescribeDomains", {{"PageSize", "1"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(answer.error().message(), "解析阿里云响应失败");
}

// Members are built in declaration order: the standin first, so base_url exists before the
// ScopedEnv uses it, then the Runtime, and then a provider holding the same key pair the standin
// accepts.
class AliyunClient : public ::testing::Test {
protected:
    // Every test on this fixture also fails if the standin recorded any fault.
    void TearDown() override { EXPECT_EQ(api.faults(), std::vector<std::string>()); }

    AliyunStandin api{k_key_id, k_key_secret, {"example.com", "shop.com.cn"}};
    ScopedEnv base{"OMBRI_ALIYUN_API_BASE", api.base_url()};
    Runtime runtime{2};
    AliyunProvider provider{k_key_id, SecretBytes(std::string_view(k_key_secret))};
};

TEST_F(AliyunClient, AddsTheRecordUnderItsZone)
{
    // The colon and blank must arrive as %3A and %20, as checked further down.
    const std::string value = std::string(k_value) + ":a b";
    auto added = provider.add_txt_record("www.shop.com.cn", "_acme-challenge.www.shop.com.cn.", value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    const auto records = api.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].domain, "shop.com.cn");
    EXPECT_EQ(records[0].rr, "_acme-challenge.www");
    EXPECT_EQ(records[0].type, "TXT");
    EXPECT_EQ(records[0].value, value);

    const auto sent = api.requests().at(0);
    std::vector<std::string> names;
    for (const auto& [name, v] : split_pairs(sent.query()))
        names.push_back(name);
    // The query's names are in sorted order, with Signature placed among the others rather than
    // appended at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"AccessKeyId", "Action", "DomainName", "Format", "RR", "Signature",
                                               "SignatureMethod", "SignatureNonce", "SignatureVersion", "Timestamp",
                                               "Type", "Value", "Version"}));
    // The '&' on both sides shows that Value is neither the first nor the last parameter.
    EXPECT_NE(sent.query().find(std::string("&Value=") + k_value + "%3Aa%20b&"), std::string::npos) << sent.query();
    EXPECT_TRUE(logged("aliyun: added TXT _acme-challenge.www.shop.com.cn = " + value));
}

TEST_F(AliyunClient, ApexOfTheZoneIsSentAsAt)
{
    auto added = provider.add_txt_record("example.com", "example.com", "v").wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    // A name equal to the zone has an empty host part, and that is sent as '@'.
    EXPECT_EQ(api.records().at(0).rr, "@");
}

TEST_F(AliyunClient, RemovesTheRecordsThatHoldTheValue)
{
    // Records 1 and 3 hold the value, 1 inside double quotes, so the match ignores those quotes; 2
    // holds another value and stays; 4 holds the value under another host.
    api.add_record({"1", "example.com", "_acme-challenge", "TXT", std::string("\"") + k_value + "\""});
    api.add_record({"2", "example.com", "_acme-challenge", "TXT", "other"});
    api.add_record({"3", "example.com", "_acme-challenge", "TXT", k_value});
    api.add_record({"4", "example.com", "_acme-challenge.www", "TXT", k_value});
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // The keyword listing also gave record 4 (its host holds the keyword); its value matches, so
    // it goes too: the API's listing decides, as documented.
    const auto left = api.records();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "2");
    const auto params = api.params();
    // One listing, then one deletion per match in listing order: records 1, 3 and 4 give four
    // requests in all.
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0].at("Action"), "DescribeDomainRecords");
    // The listing filters by the host part of the name, _acme-challenge, as a keyword, and by type
    // TXT.
    EXPECT_EQ(params[0].at("RRKeyWord"), "_acme-challenge");
    EXPECT_EQ(params[0].at("TypeKeyWord"), "TXT");
    EXPECT_EQ(params[1].at("RecordId"), "1");
    EXPECT_EQ(params[2].at("RecordId"), "3");
    EXPECT_TRUE(logged("aliyun: deleted TXT _acme-challenge.example.com"));
}

TEST_F(AliyunClient, NothingToRemoveIsOneListing)
{
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // With no records, the single listing finds nothing and no deletion is sent.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(AliyunClient, EveryRequestHasItsOwnNonceAndSignature)
{
    // All three requests carry the same action and page size, so their nonces and signatures must
    // still come out distinct.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(provider.test_credentials().wait(runtime));
    std::set<std::string> nonces;
    std::set<std::string> signatures;
    for (const auto& p : api.params()) {
        nonces.insert(p.at("SignatureNonce"));
        signatures.insert(p.at("Signature"));
        EXPECT_EQ(p.at("PageSize"), "1");
        EXPECT_EQ(p.at("Action"), "DescribeDomains");
    }
    EXPECT_EQ(nonces.size(), 3u);
    EXPECT_EQ(signatures.size(), 3u);
}

TEST_F(AliyunClient, RefusedCredentialsAndAMissingDomain)
{
    // A provider with the right id but the wrong secret gets SignatureDoesNotMatch, which maps to
    // the secret message; the API's text becomes the detail.
    AliyunProvider wrong_secret{k_key_id, SecretBytes(std::string_view("not the secret"))};
    auto tested = wrong_secret.test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsProviderAuth);
    EXPECT_EQ(tested.error().message(), k_secret_message);
    EXPECT_EQ(tested.error().detail(), "Specified signature is not matched with our calculation.");

    AliyunProvider wrong_id{"LTAIunknown", SecretBytes(std::string_view(k_key_secret))};
    tested = wrong_id.test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsProviderAuth);
    EXPECT_EQ(tested.error().message(), k_key_id_message);
    EXPECT_EQ(tested.error().detail(), "Specified access key is not found.");

    // The first argument is empty and the name lies under no zone of the account, so the error is
    // DnsTxtNotFound with the API's own text as detail.
    auto added = provider.add_txt_record("", "_acme-challenge.nowhere.org", "v").wait(runtime);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), ErrorCode::DnsTxtNotFound);
    EXPECT_EQ(added.error().detail(), "The specified domain name does not exist.");
}

// The key word matches anywhere in a host, so a busy zone lists many challenge records: the
// job's own, the last of them, is on the second page of 500.
TEST_F(AliyunClient, RemovalReadsEveryPageBeforeDeleting)
{
    // 520 other records fill the first page of 500 and put 20 on the second, where record 9999
    // comes last.
    for (int i = 0; i < 520; ++i)
        api.add_record({std::to_string(1000 + i), "example.com", "_acme-challenge.host" + std::to_string(i), "TXT",
                        "old" + std::to_string(i)});
    api.add_record({"9999", "example.com", "_acme-challenge", "TXT", k_value});
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    for (const auto& left : api.records())
        EXPECT_NE(left.id, "9999");
    const auto params = api.params();
    // Two listings and then one deletion: every page is read before anything is deleted.
    ASSERT_EQ(params.size(), 3u);
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(params[page].at("Action"), "DescribeDomainRecords");
        EXPECT_EQ(params[page].at("PageSize"), "500");
        EXPECT_EQ(params[page].at("PageNumber"), std::to_string(page + 1));
    }
    EXPECT_EQ(params[2].at("RecordId"), "9999");
}

// A listing that never ends is read for 20 pages at most.
TEST_F(AliyunClient, PagingIsBounded)
{
    api.add_record({"1", "example.com", "_acme-challenge", "TXT", "other"});
    api.never_end_listings();
    auto removed = provider.remove_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    // All 20 requests are listings. Record 1's value differs, so nothing is deleted, and the
    // removal still reports success.
    EXPECT_EQ(api.requests().size(), 20u);
    EXPECT_EQ(api.records().size(), 1u);
}

// A record identical to the one asked for (left by an earlier clean-up that failed) counts as
// added, wherever the listing holds it: the look for it pages like the removal.
TEST_F(AliyunClient, AnIdenticalRecordAlreadyThereCountsAsAdded)
{
    // With 3 other records the identical one stays on page one; with 520 it moves to page two, so
    // two listings are needed.
    struct Case {
        const char* name;
        int others_before;  // listed before the identical record
        std::size_t listings;
    };
    const Case cases[] = {{"on the first page", 3, 1}, {"on the second page", 520, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own standin and override. The fixture's provider was built before this
        // override, yet its requests reach zone, so the base URL is read when the request is made.
        AliyunStandin zone{k_key_id, k_key_secret, {"example.com"}};
        ScopedEnv here{"OMBRI_ALIYUN_API_BASE", zone.base_url()};
        for (int i = 0; i < c.others_before; ++i)
            zone.add_record({std::to_string(1000 + i), "example.com", "_acme-challenge.host" + std::to_string(i),
                             "TXT", "old" + std::to_string(i)});
        zone.add_record({"9999", "example.com", "_acme-challenge", "TXT", k_value});
        auto added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
        ASSERT_TRUE(added) << added.error().to_text();
        const auto params = zone.params();
        ASSERT_EQ(params.size(), 1 + c.listings);
        // The add goes first and is refused as a duplicate; only then do the listings look for the
        // identical record, one per page read.
        EXPECT_EQ(params[0].at("Action"), "AddDomainRecord");
        for (std::size_t page = 1; page <= c.listings; ++page)
            EXPECT_EQ(params[page].at("PageNumber"), std::to_string(page));
        EXPECT_TRUE(logged("aliyun: TXT _acme-challenge.example.com already there"));
        EXPECT_EQ(zone.faults(), std::vector<std::string>());
    }
}

// Only the API's own refusal can mean that the record is there already; an answer that could
// not be read says nothing about it, and no listing follows.
TEST(AliyunUnreadableAnswer, IsNotTakenForARefusal)
{
    // A 200 status with an HTML body: the add's answer cannot be parsed, so it must not be taken
    // for a duplicate refusal.
    HttpStandin garbled([](const StandinRequest&) { return StandinAnswer{200, "<html>busy</html>", "text/html"}; });
    ScopedEnv base{"OMBRI_ALIYUN_API_BASE", garbled.url("/")};
    Runtime runtime{1};
    AliyunProvider provider{k_key_id, SecretBytes(std::string_view(k_key_secret))};
    auto added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "解析阿里云响应失败");
    // The parse failure ends the add after its single request, with no listing.
    EXPECT_EQ(garbled.requests().size(), 1u);
}

}  // namespace
}  // namespace ombri::test
