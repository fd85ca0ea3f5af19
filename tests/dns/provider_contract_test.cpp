// The contract every DNS provider client keeps alike, each against a loopback peer that answers
// as its API does: an identical record already there, a refused credential, an account without
// zones, a peer that repeats the secret it was sent, a peer that does not answer while the job is
// canceled. Each client's own file tests what is its API's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "dns/aliyun.hpp"
#include "dns/client_support.hpp"
#include "dns/cloudflare.hpp"
#include "dns/dnspod.hpp"
#include "support/http_standin.hpp"
#include "support/percent_encoding.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_secret = "S3cr3t+Tok/en=0042";
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";
constexpr const char* k_name = "_acme-challenge.example.com";

// The value of a query or form field of a request, "" when absent.
std::string field(const StandinRequest& request, const std::string& name)
{
    for (const auto& [key, value] : split_pairs(request.method == "POST" ? request.body : request.query()))
        if (key == name)
            return value;
    return {};
}

// The action a request asks for, in each API's own way of saying it.
struct Kind {
    const char* name;
    const char* base_variable;
    const char* base_path;
    std::function<std::unique_ptr<DnsProvider>()> make;
    // The action of a request: "zones", "add", "list", "remove" (and "test" for a listing of
    // the account's zones).
    std::function<std::string(const StandinRequest&)> action;
    // Answers as the API does.
    std::function<StandinAnswer()> success;
    std::function<StandinAnswer(const std::string& message)> refusal;
    // The API refusing the credential itself.
    std::function<StandinAnswer()> credential_refused;
    // The add refused because this very record exists.
    std::function<StandinAnswer()> duplicate;
    // A listing of the name holding one TXT record with this id and value.
    std::function<StandinAnswer(const std::string& id, const std::string& value)> listing;
    std::function<StandinAnswer()> no_zones;
    // The id of the record a removal request names.
    std::function<std::string(const StandinRequest&)> removed_id;
};

StandinAnswer json_answer(int status, const json::Json& body)
{
    return {status, json::dump(body)};
}

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = {
        {"cloudflare", "OMBRI_CLOUDFLARE_API_BASE", "/client/v4",
         [] { return std::make_unique<CloudflareProvider>(SecretBytes(std::string_view(k_secret))); },
         [](const StandinRequest& r) -> std::string {
             if (r.path() == "/client/v4/zones")
                 return r.query().starts_with("per_page") ? "test" : "zones";
             if (r.method == "POST")
                 return "add";
             return r.method == "DELETE" ? "remove" : "list";
         },
         [] { return json_answer(200, {{"success", true}, {"result", json::Json::array({{{"id", "z1"}}})}}); },
         [](const std::string& message) {
             return json_answer(400, {{"success", false}, {"errors", json::Json::array({{{"code", 6003}, {"message", message}}})}});
         },
         [] {
             return json_answer(403, {{"success", false},
                                      {"errors", json::Json::array({{{"code", 10000}, {"message", "Authentication error"}}})}});
         },
         [] {
             return json_answer(400, {{"success", false},
                                      {"errors", json::Json::array({{{"code", 81058}, {"message", "An identical record already exists."}}})}});
         },
         [](const std::string& id, const std::string& value) {
             return json_answer(200, {{"success", true}, {"result", json::Json::array({{{"id", id}, {"content", value}}})}});
         },
         [] { return json_answer(200, {{"success", true}, {"result", json::Json::array()}}); },
         [](const StandinRequest& r) { return r.path().substr(r.path().rfind('/') + 1); }},
        {"aliyun", "OMBRI_ALIYUN_API_BASE", "/",
         [] { return std::make_unique<AliyunProvider>("LTAIkey", SecretBytes(std::string_view(k_secret))); },
         [](const StandinRequest& r) -> std::string {
             const std::string action = field(r, "Action");
             if (action == "AddDomainRecord")
                 return "add";
             if (action == "DescribeDomainRecords")
                 return "list";
             if (action == "DeleteDomainRecord")
                 return "remove";
             return "test";
         },
         [] { return json_answer(200, {{"RequestId", "r"}, {"RecordId", "1"}}); },
         [](const std::string& message) {
             return json_answer(400, {{"RequestId", "r"}, {"Code", "Throttling"}, {"Message", message}});
         },
         [] {
             return json_answer(400, {{"RequestId", "r"},
                                      {"Code", "SignatureDoesNotMatch"},
                                      {"Message", "Specified signature is not matched with our calculation."}});
         },
         [] {
             return json_answer(400,
                                {{"RequestId", "r"}, {"Code", "DomainRecordDuplicate"}, {"Message", "The DNS record already exists."}});
         },
         [](const std::string& id, const std::string& value) {
             json::Json record = {{"RecordId", id}, {"RR", "_acme-challenge"}, {"Type", "TXT"}, {"Value", value}};
             return json_answer(200, {{"TotalCount", 1}, {"DomainRecords", {{"Record", json::Json::array({record})}}}});
         },
         [] { return json_answer(200, {{"TotalCount", 0}, {"Domains", {{"Domain", json::Json::array()}}}}); },
         [](const StandinRequest& r) { return field(r, "RecordId"); }},
        {"dnspod", "OMBRI_DNSPOD_API_BASE", "",
         [] { return std::make_unique<DnspodProvider>("", SecretBytes(std::string_view(k_secret))); },
         [](const StandinRequest& r) -> std::string {
             if (r.target == "/Record.Create")
                 return "add";
             if (r.target == "/Record.List")
                 return "list";
             if (r.target == "/Record.Remove")
                 return "remove";
             return "test";
         },
         [] { return json_answer(200, {{"status", {{"code", "1"}, {"message", "ok"}}}}); },
         [](const std::string& message) { return json_answer(200, {{"status", {{"code", "-7"}, {"message", message}}}}); },
         [] { return json_answer(200, {{"status", {{"code", "-1"}, {"message", "Login failed"}}}}); },
         [] { return json_answer(200, {{"status", {{"code", "104"}, {"message", "Record already exists"}}}}); },
         [](const std::string& id, const std::string& value) {
             json::Json record = {{"id", id}, {"name", "_acme-challenge"}, {"type", "TXT"}, {"value", value}};
             return json_answer(200, {{"status", {{"code", "1"}, {"message", "ok"}}}, {"records", json::Json::array({record})}});
         },
         [] { return json_answer(200, {{"status", {{"code", "1"}, {"message", "ok"}}}, {"domains", json::Json::array()}}); },
         [](const StandinRequest& r) { return field(r, "record_id"); }},
    };
    return all;
}

class EveryClient : public ::testing::TestWithParam<std::size_t> {
protected:
    const Kind& kind() const { return kinds()[GetParam()]; }
    Runtime runtime{2};
};

std::string kind_name(const ::testing::TestParamInfo<std::size_t>& info)
{
    return kinds()[info.param].name;
}

// A record with this name and value left by an earlier clean-up that failed: the add counts
// it as placed, and the clean-up removes it as the job's own.
TEST_P(EveryClient, AnIdenticalRecordCountsAsPlacedAndIsRemovedAfter)
{
    const Kind& k = kind();
    bool present = true;
    HttpStandin server([&](const StandinRequest& request) -> StandinAnswer {
        const std::string action = k.action(request);
        if (action == "add")
            return k.duplicate();
        if (action == "list")
            return present ? k.listing("77", std::string("\"") + k_value + "\"") : k.listing("78", "another value");
        if (action == "remove")
            present = false;
        return k.success();
    });
    ScopedEnv base(k.base_variable, server.url(k.base_path));
    auto provider = k.make();
    auto added = provider->add_txt_record("example.com", k_name, k_value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    auto removed = provider->remove_txt_record("example.com", k_name, k_value).wait(runtime);
    ASSERT_TRUE(removed) << removed.error().to_text();
    std::vector<std::string> removed_ids;
    for (const auto& request : server.requests())
        if (k.action(request) == "remove")
            removed_ids.push_back(k.removed_id(request));
    EXPECT_EQ(removed_ids, std::vector<std::string>{"77"});

    // A refused add while only another value is there stays a failure.
    auto again = provider->add_txt_record("example.com", k_name, k_value).wait(runtime);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::DnsProviderApi);
}

// Whatever each API answers for a refused credential, every call says the same: the credential
// is wrong, not the API or the zone.
TEST_P(EveryClient, ARefusedCredentialIsAnAuthenticationFailure)
{
    const Kind& k = kind();
    HttpStandin server([&](const StandinRequest&) { return k.credential_refused(); });
    ScopedEnv base(k.base_variable, server.url(k.base_path));
    auto provider = k.make();
    const Result<void> outcomes[] = {
        provider->test_credentials().wait(runtime),
        provider->add_txt_record("example.com", k_name, k_value).wait(runtime),
        provider->remove_txt_record("example.com", k_name, k_value).wait(runtime),
    };
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code(), ErrorCode::DnsProviderAuth) << outcome.error().to_text();
    }
}

TEST_P(EveryClient, AnAccountWithoutZonesFailsTheCredentialTest)
{
    const Kind& k = kind();
    HttpStandin server([&](const StandinRequest&) { return k.no_zones(); });
    ScopedEnv base(k.base_variable, server.url(k.base_path));
    auto tested = k.make()->test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsTxtNotFound);
}

// The peer repeats the secret in its error, as sent, percent-encoded and inside JSON: none of
// it leaves the client.
TEST_P(EveryClient, SecretsThePeerRepeatsAreRedacted)
{
    const Kind& k = kind();
    const std::string echoed = std::string("bad token ") + k_secret + " / " + curl_escape(std::string(k_secret) + ",") +
                               " / Bearer " + k_secret;
    HttpStandin server([&](const StandinRequest&) { return k.refusal(echoed); });
    ScopedEnv base(k.base_variable, server.url(k.base_path));
    auto provider = k.make();
    const Result<void> outcomes[] = {
        provider->test_credentials().wait(runtime),
        provider->add_txt_record("example.com", k_name, k_value).wait(runtime),
        provider->remove_txt_record("example.com", k_name, k_value).wait(runtime),
    };
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(outcome);
        const std::string text = outcome.error().message() + " " + outcome.error().detail().value_or("");
        EXPECT_EQ(text.find(k_secret), std::string::npos) << text;
        EXPECT_EQ(text.find(curl_escape(k_secret)), std::string::npos) << text;
        EXPECT_NE(text.find("bad token ***"), std::string::npos) << text;
    }
}

// A peer that takes 30 s to answer while the job is canceled: the call, made on a pool thread,
// ends with the cancel, and the canceled scope knows it.
TEST_P(EveryClient, CancelReachesTheCallOnThePoolThread)
{
    const Kind& k = kind();
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> canceled{false};
    HttpStandin server([&](const StandinRequest&) {
        canceled = true;
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return released; });
        return k.success();
    });
    ScopedEnv base(k.base_variable, server.url(k.base_path));
    auto provider = k.make();
    const auto started = std::chrono::steady_clock::now();
    bool aborted = false;
    Result<void> added;
    {
        http::AbortScope scope([&] { return canceled.load(); });
        added = provider->add_txt_record("example.com", k_name, k_value).wait(runtime);
        aborted = scope.aborted();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_FALSE(added);
    EXPECT_TRUE(aborted);
    EXPECT_LT(took, 10s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryClient, ::testing::Range<std::size_t>(0, 3), kind_name);

TEST(SecretRedaction, EveryFormOfEverySecretInMessageAndDetail)
{
    const BackendError error = BackendError(ErrorCode::DnsProviderApi, "API 错误 (tok\"en)")
                                   .with_detail(R"(tok"en / tok%22en / tok\"en / other / ab)");
    const BackendError clean = without_secrets(error, {"tok\"en", "", "ab"});
    EXPECT_EQ(clean.code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(clean.message(), "API 错误 (***)");
    EXPECT_EQ(clean.detail(), "*** / *** / *** / other / ***");
    EXPECT_FALSE(without_secrets(BackendError(ErrorCode::DnsProviderApi, "m"), {"m2"}).detail());
    // Also when the peer trimmed the blanks around it.
    EXPECT_EQ(without_secrets(BackendError(ErrorCode::DnsProviderApi, "bad Bearer tok"), {"  tok "}).message(),
              "bad Bearer ***");
}

TEST(TxtValues, ListedBareOrInQuotes)
{
    EXPECT_TRUE(is_same_txt_value("abc", "abc"));
    EXPECT_TRUE(is_same_txt_value("\"abc\"", "abc"));
    EXPECT_FALSE(is_same_txt_value("\"abc", "abc"));
    EXPECT_FALSE(is_same_txt_value("xabc", "abc"));
    EXPECT_FALSE(is_same_txt_value("\"abcd\"", "abc"));
    EXPECT_FALSE(is_same_txt_value("", "abc"));
}

}  // namespace
}  // namespace ombri::test
