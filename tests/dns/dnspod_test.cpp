#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "common/json.hpp"
#include "dns/dnspod.hpp"
#include "logs/logger.hpp"
#include "support/http_standin.hpp"
#include "support/logged.hpp"
#include "support/percent_encoding.hpp"
#include "support/scoped_env.hpp"

namespace ombri::test {
namespace {

constexpr const char* k_token_id = "13490";
constexpr const char* k_token = "6b5976c68aba5b14a0558b77c17c3932";
constexpr const char* k_value = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

struct DnspodRecord {
    std::string id;
    std::string domain;
    std::string sub_domain;
    std::string type;
    std::string value;
};

// A stand-in of the DNSPod API from its documented behaviour: POST /<Action> with a form; the
// login token "<id>,<token>" in the form; every answer's status object tells how it went
// ("1" success, "-1" login failed, "6" domain id wrong, "10" no records for Record.List).
// Every request must carry exactly the client's two headers and a body that is the canonical
// form: fields in byte order of their names, values encoded by RFC 3986.
class DnspodStandin {
public:
    explicit DnspodStandin(std::vector<std::string> domains) : m_domains(std::move(domains)) {}

    std::string base_url() const { return m_server.url(""); }
    std::vector<StandinRequest> requests() const { return m_server.requests(); }
    std::vector<std::string> faults() const
    {
        std::lock_guard lock(m_mutex);
        return m_faults;
    }
    void add_record(DnspodRecord record)
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(std::move(record));
    }
    std::vector<DnspodRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    static StandinAnswer status(const std::string& code, const std::string& message, json::Json extra = {})
    {
        json::Json body = extra.is_object() ? std::move(extra) : json::Json::object();
        body["status"] = json::Json{{"code", code}, {"message", message}, {"created_at", "2024-05-01 16:00:00"}};
        return {200, json::dump(body), "text/html;charset=UTF-8"};
    }

    bool known_domain(const std::string& domain) const
    {
        return std::find(m_domains.begin(), m_domains.end(), domain) != m_domains.end();
    }

    StandinAnswer answer(const StandinRequest& request)
    {
        std::lock_guard lock(m_mutex);
        const std::string* agent = request.header("User-Agent");
        if (!agent || *agent != k_dnspod_user_agent)
            m_faults.push_back("User-Agent: " + (agent ? *agent : std::string("none")));
        const std::string* type = request.header("Content-Type");
        if (!type || *type != "application/x-www-form-urlencoded")
            m_faults.push_back("Content-Type: " + (type ? *type : std::string("none")));
        if (request.method != "POST")
            m_faults.push_back("method " + request.method);

        std::map<std::string, std::string> form;
        std::string canonical;
        for (const auto& [name, value] : split_pairs(request.body)) {
            if (!form.emplace(name, value).second)
                m_faults.push_back("field twice: " + name);
        }
        for (const auto& [name, value] : form)
            canonical += (canonical.empty() ? "" : "&") + name + "=" + curl_escape(value);
        if (canonical != request.body)
            m_faults.push_back("body not in its canonical form: " + request.body);
        if (form["format"] != "json")
            m_faults.push_back("format is " + form["format"]);
        if (form["login_token"] != std::string(k_token_id) + "," + k_token)
            return status("-1", "Login failed.");

        const std::string action = request.target.substr(1);
        if (action == "Domain.List")
            return status("1", "Action completed successful", json::Json{{"domains", m_domains}});
        if (!known_domain(form["domain"]))
            return status("6", "Domain id invalid");
        if (action == "Record.Create") {
            if (form["record_line"] != "默认" || form["record_type"] != "TXT")
                m_faults.push_back("record_line/record_type: " + form["record_line"] + "/" + form["record_type"]);
            for (const auto& r : m_records)
                if (r.domain == form["domain"] && r.sub_domain == form["sub_domain"] && r.type == form["record_type"] &&
                    r.value == form["value"])
                    return status("104", "Record already exists");
            DnspodRecord record{std::to_string(m_next_id++), form["domain"], form["sub_domain"], form["record_type"],
                                form["value"]};
            m_records.push_back(record);
            return status("1", "Action completed successful",
                          json::Json{{"record", json::Json{{"id", record.id}, {"name", record.sub_domain}}}});
        }
        if (action == "Record.List") {
            json::Json list = json::Json::array();
            for (const auto& r : m_records)
                if (r.domain == form["domain"] && r.sub_domain == form["sub_domain"])
                    list.push_back(json::Json{{"id", r.id}, {"name", r.sub_domain}, {"type", r.type}, {"value", r.value}});
            if (list.empty())
                return status("10", "No records");
            return status("1", "Action completed successful", json::Json{{"records", list}});
        }
        if (action == "Record.Remove") {
            auto it = std::find_if(m_records.begin(), m_records.end(),
                                   [&](const DnspodRecord& r) { return r.id == form["record_id"]; });
            if (it == m_records.end())
                return status("8", "Record id invalid");
            m_records.erase(it);
            return status("1", "Action completed successful");
        }
        return status("-7", "Unsupported action");
    }

    std::vector<std::string> m_domains;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_faults;
    std::vector<DnspodRecord> m_records;
    int m_next_id = 500;
    HttpStandin m_server{[this](const StandinRequest& request) { return answer(request); }};
};

TEST(DnspodLoginToken, IdAndTokenJoined)
{
    EXPECT_EQ(dnspod_login_token("13490", "tok"), "13490,tok");
    EXPECT_EQ(dnspod_login_token("", "tok"), "tok");
    EXPECT_EQ(dnspod_login_token("13490", "1,tok"), "1,tok");
}

TEST(DnspodForm, FieldsInNameOrderValuesEncoded)
{
    EXPECT_EQ(dnspod_form_body({{"value", "a b+c"}, {"domain", "example.com"}, {"record_line", "默认"}}),
              "domain=example.com&record_line=%E9%BB%98%E8%AE%A4&value=a%20b%2Bc");
    EXPECT_EQ(dnspod_form_body({}), "");
}

struct JudgeCase {
    const char* what;
    const char* answer;
    std::optional<ErrorCode> code;
    const char* message;
    const char* detail;
};

TEST(DnspodAnswer, ErrorsByStatusCode)
{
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
        auto judged = judge_dnspod_answer(*json::parse(c.answer));
        if (!c.code) {
            EXPECT_TRUE(judged);
            continue;
        }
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
    HttpStandin server([&](const StandinRequest&) { return StandinAnswer{status, body}; });
    ScopedEnv base("OMBRI_DNSPOD_API_BASE", server.url(""));
    EXPECT_TRUE(dnspod_request(k_token_id, k_token, "Domain.List", {}));
    status = 502;
    body = "<html>bad gateway</html>";
    auto answer = dnspod_request(k_token_id, k_token, "Domain.List", {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(answer.error().message(), "解析 DNSPod 响应失败");
    EXPECT_EQ(server.requests().at(0).target, "/Domain.List");
    EXPECT_EQ(server.requests().at(0).body, std::string("format=json&login_token=") + k_token_id + "%2C" + k_token);
}

class DnspodClient : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(api.faults(), std::vector<std::string>()); }

    DnspodStandin api{{"example.com", "shop.com.cn"}};
    ScopedEnv base{"OMBRI_DNSPOD_API_BASE", api.base_url()};
    Runtime runtime{2};
    DnspodProvider provider{k_token_id, SecretBytes(std::string_view(k_token))};
};

TEST_F(DnspodClient, AddsTheRecordWithTheExactForm)
{
    auto added = provider.add_txt_record("shop.com.cn", "_acme-challenge.shop.com.cn.", "a b").wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    const auto sent = api.requests().at(0);
    EXPECT_EQ(sent.target, "/Record.Create");
    EXPECT_EQ(sent.body, std::string("domain=shop.com.cn&format=json&login_token=") + k_token_id + "%2C" + k_token +
                             "&record_line=%E9%BB%98%E8%AE%A4&record_type=TXT&sub_domain=_acme-challenge&value=a%20b");
    const auto records = api.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, "a b");
    EXPECT_TRUE(logged("dnspod: added TXT _acme-challenge.shop.com.cn"));
}

TEST_F(DnspodClient, RemovesOnlyTxtRecordsThatHoldTheValue)
{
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
    ASSERT_EQ(requests.size(), 3u);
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
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(DnspodClient, RefusedTokenAndMissingDomain)
{
    ASSERT_TRUE(provider.test_credentials().wait(runtime));
    EXPECT_EQ(api.requests().at(0).target, "/Domain.List");

    DnspodProvider wrong{"", SecretBytes(std::string_view(k_token))};
    auto tested = wrong.test_credentials().wait(runtime);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code(), ErrorCode::DnsProviderAuth);
    EXPECT_EQ(tested.error().detail(), "Login failed.");
    EXPECT_EQ(api.requests().at(1).body, std::string("format=json&login_token=") + k_token);

    // 6 on a record action: the domain is not the account's, the token is fine.
    auto added = provider.add_txt_record("", "_acme-challenge.nowhere.org", "v").wait(runtime);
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
        auto judged = judge_dnspod_answer(answer, action);
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().code(), ErrorCode::DnsTxtNotFound);
        EXPECT_EQ(judged.error().message(), "DNSPod 账户下找不到该域名");
        EXPECT_EQ(judged.error().detail(), "Domain id invalid");
    }
    auto judged = judge_dnspod_answer(answer, "Domain.List");
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code(), ErrorCode::DnsProviderAuth);
}

// A record refused as already there is looked for and counts as placed; an answer that could
// not be read is no refusal, and nothing is looked for.
TEST_F(DnspodClient, OnlyTheApisRefusalIsLookedInto)
{
    api.add_record({"7", "example.com", "_acme-challenge", "TXT", k_value});
    auto added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_TRUE(added) << added.error().to_text();
    ASSERT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(api.requests()[1].target, "/Record.List");
    EXPECT_TRUE(logged("dnspod: TXT _acme-challenge.example.com already there"));

    HttpStandin garbled([](const StandinRequest&) { return StandinAnswer{200, "<html>busy</html>", "text/html"}; });
    ScopedEnv here{"OMBRI_DNSPOD_API_BASE", garbled.url("")};
    added = provider.add_txt_record("example.com", "_acme-challenge.example.com", k_value).wait(runtime);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "解析 DNSPod 响应失败");
    EXPECT_EQ(garbled.requests().size(), 1u);
}

}  // namespace
}  // namespace ombri::test
