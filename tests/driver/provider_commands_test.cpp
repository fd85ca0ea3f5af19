// The provider commands through the headless driver, on a real database and vault, with the
// providers' APIs played by stand-ins on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/migrations.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/driver_process.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using test::DriverProcess;

constexpr const char* k_token = "  cf-secret-7Qz9  ";

class ProviderCommands : public ::testing::Test {
protected:
    // `cloudflare_base`, `dnspod_base`: other stand-ins of those APIs than `cloudflare` and
    // `dnspod`; `aliyun_base`: a stand-in of the Aliyun API, which no other test reaches.
    void start(const std::string& cloudflare_base = {}, const std::string& dnspod_base = {},
               const std::string& aliyun_base = {})
    {
        driver = std::make_unique<DriverProcess>(
            m_root / "data", std::vector<std::string>{
                                 "OMBRI_CLOUDFLARE_API_BASE=" +
                                     (cloudflare_base.empty() ? cloudflare.base_url() : cloudflare_base),
                                 "OMBRI_DNSPOD_API_BASE=" + (dnspod_base.empty() ? dnspod.url("") : dnspod_base),
                                 "OMBRI_ALIYUN_API_BASE=" + aliyun_base,
                                 "XDG_CONFIG_HOME=" + (m_root / "config").string(),
                                 "XDG_DATA_HOME=" + (m_root / "xdg-data").string(),
                             });
    }
    void finish()
    {
        EXPECT_EQ(driver->finish().status, 0);
        driver.reset();
    }

    json::Json call(const std::string& cmd, const json::Json& args = json::Json::object())
    {
        return driver->call(cmd, args);
    }
    json::Json save(const json::Json& cfg) { return call("save_provider", {{"cfg", cfg}}); }

    // Runs SQL on the database while no driver has it open.
    void sql(const std::string& statement)
    {
        auto db = open_database(m_root / "data" / "ssl_cert.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute(statement)) << statement;
    }

    // The names in the vault file (the values are protected and stay unread).
    std::set<std::string> vault_names() const
    {
        std::set<std::string> names;
        const auto path = m_root / "data" / "secrets.bin";
        if (!std::filesystem::exists(path))
            return names;
        auto vault = json::parse(test::read_file(path));
        EXPECT_TRUE(vault && vault->is_object());
        if (vault && vault->is_object())
            for (const auto& item : vault->items())
                if (item.key() != "@master_key")  // the vault's key record, not a secret
                    names.insert(item.key());
        return names;
    }

    std::string app_log() const { return test::read_file(m_root / "data" / "app.log"); }

    test::TempDir m_root;
    test::CloudflareStandin cloudflare{k_token, {{"example.com", "zone-1"}}};
    // A DNSPod account that holds no domain.
    test::HttpStandin dnspod{[](const test::StandinRequest&) {
        return test::StandinAnswer{200, R"({"status":{"code":"10","message":"No domains"}})"};
    }};
    std::unique_ptr<DriverProcess> driver;
};

json::Json ok(const char* text)
{
    return json::Json{{"ok", *json::parse(text)}};
}

json::Json err(const char* code, const char* message)
{
    return json::Json{{"err", json::Json{{"code", code}, {"message", message}}}};
}

TEST_F(ProviderCommands, SaveListTestEditAndDelete)
{
    start();
    // A blank secret and one that is no text are dropped; other members are plain fields.
    json::Json config = {{"api_token", k_token}, {"login_token", "   "}, {"access_key_secret", 42},
                         {"zone_hint", 5},       {"b", "x"},             {"a", json::Json::array({1})}};
    EXPECT_EQ(save({{"kind", "cloudflare"}, {"label", "主账号"}, {"config", config}}), ok("1"));

    auto listed = call("list_providers");
    ASSERT_TRUE(listed["ok"].is_array()) << json::dump(listed);
    ASSERT_EQ(listed["ok"].size(), 1u);
    const auto view = listed["ok"][0];
    const std::string created_at = view["created_at"].get<std::string>();
    EXPECT_TRUE(std::regex_search(created_at, std::regex(R"(^\d{4}-\d{2}-\d{2})"))) << created_at;
    EXPECT_EQ(json::dump(view), R"({"id":1,"kind":"cloudflare","label":"主账号","config":{"a":[1],"b":"x","zone_hint":5},)"
                                R"("enabled":true,"created_at":")" + created_at + R"("})");

    // The token reaches the API exactly as it was typed, blanks included.
    EXPECT_EQ(call("test_provider", {{"id", 1}}),
              ok(R"({"ok":true,"message":"配置有效，可正常管理解析记录","detail":null,"zone":null})"));

    // An edit with a blank secret keeps the stored one and replaces the plain fields whole.
    EXPECT_EQ(save({{"id", 1}, {"kind", "cloudflare"}, {"label", "renamed"}, {"config", {{"api_token", ""}, {"c", 1}}}}),
              ok("1"));
    listed = call("list_providers");
    EXPECT_EQ(listed["ok"][0]["label"], "renamed");
    EXPECT_EQ(json::dump(listed["ok"][0]["config"]), R"({"c":1})");
    EXPECT_EQ(call("test_provider", {{"id", 1}})["ok"]["ok"], true);

    EXPECT_EQ(save({{"id", 1}, {"kind", "dnspod"}, {"label", "x"}, {"config", {{"token_id", "1"}}}}),
              err("ERR_INVALID_SETTING", "切换 DNS 服务商类型时必须重新填写新类型的密钥"));
    EXPECT_EQ(save({{"kind", "Cloudflare"}, {"label", "x"}, {"config", json::Json::object()}}),
              err("ERR_INVALID_SETTING", "未知的 DNS 服务商类型: Cloudflare"));
    EXPECT_EQ(save({{"id", 99}, {"kind", "cloudflare"}, {"label", "x"}, {"config", json::Json::object()}}),
              err("ERR_DB", "Provider 不存在"));
    EXPECT_EQ(call("test_provider", {{"id", 99}}), err("ERR_DB", "Provider 不存在"));

    // Saved without a secret: the test cannot even build the client.
    EXPECT_EQ(save({{"kind", "aliyun"}, {"label", "ali"}, {"config", {{"access_key_id", "AK"}}}}), ok("2"));
    EXPECT_EQ(call("test_provider", {{"id", 2}}),
              err("ERR_DNS_PROVIDER_AUTH",
                  "密钥存储中未找到阿里云 Secret（可能之前保存失败），请编辑该服务商并重新填写 Secret 后保存"));

    // Refused credentials and an account without zones are answers, not errors.
    EXPECT_EQ(save({{"kind", "cloudflare"}, {"label", "wrong"}, {"config", {{"api_token", "wrong"}}}}), ok("3"));
    EXPECT_EQ(call("test_provider", {{"id", 3}}), ok(R"({"ok":false,"message":"Cloudflare 认证失败","detail":"Authentication error","zone":null})"));
    EXPECT_EQ(save({{"kind", "dnspod"}, {"label", "empty"}, {"config", {{"login_token", "LT"}}}}), ok("4"));
    EXPECT_EQ(call("test_provider", {{"id", 4}}),
              ok(R"({"ok":false,"message":"凭证有效，但账户下未找到域名区域","detail":"No domains","zone":null})"));

    // A kind change with the new kind's secret: the provider works with it, and the former
    // kind's secret goes (the count of vault names below).
    EXPECT_EQ(save({{"id", 4}, {"kind", "cloudflare"}, {"label", "moved"}, {"config", {{"api_token", k_token}}}}),
              ok("4"));
    EXPECT_EQ(call("test_provider", {{"id", 4}})["ok"]["ok"], true);

    EXPECT_EQ(call("delete_provider", {{"id", 99}}), ok("[]"));
    finish();

    const auto names = vault_names();
    ASSERT_EQ(names.size(), 4u);
    for (const auto& name : names)
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(dns_provider:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                                                      R"([89ab][0-9a-f]{3}-[0-9a-f]{12})")))
            << name;
    // The secrets are neither in the database nor in the vault file in clear.
    for (const char* file : {"ssl_cert.db", "secrets.bin", "app.log"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(test::read_file(m_root / "data" / file).find("cf-secret-7Qz9"), std::string::npos);
    }

    // Two certificates use provider 1; an old row keeps a secret in its configuration; a row has
    // a kind this version does not know.
    for (int i = 0; i < 2; ++i)
        sql("INSERT INTO certificates (domain, challenge_type, provider_id, cert_chain_path, private_key_path, "
            "issued_at, expires_at) VALUES ('a.example.com', 'dns01', 1, 'c', 'k', 'now', 'later')");
    sql("INSERT INTO dns_providers (kind, label, config_json, secret_ref) VALUES "
        "('cloudflare', 'old', '{\"api_token\":\"left-in-config\",\"x\":1}', 'dns_provider:old')");
    sql("INSERT INTO dns_providers (kind, label, config_json, secret_ref) VALUES ('route53', 'r53', '{}', 'r')");

    start();
    EXPECT_EQ(call("delete_provider", {{"id", 1}}),
              err("ERR_DNS_PROVIDER_API", "该服务商正被 2 张证书使用，请先删除这些证书"));
    EXPECT_EQ(call("delete_provider", {{"id", 3}}), ok("[]"));
    listed = call("list_providers");
    ASSERT_EQ(listed["ok"].size(), 5u) << json::dump(listed);
    EXPECT_EQ(listed["ok"][3]["label"], "old");
    EXPECT_EQ(json::dump(listed["ok"][3]["config"]), R"({"x":1})");
    EXPECT_EQ(listed["ok"][4]["kind"], "route53");
    const auto unknown_id = listed["ok"][4]["id"].get<std::int64_t>();
    EXPECT_EQ(call("test_provider", {{"id", unknown_id}}), err("ERR_INVALID_SETTING", "未知的 DNS 服务商类型: route53"));
    finish();
    EXPECT_EQ(vault_names().size(), 3u);

    const std::string log = app_log();
    for (const char* wanted : {
             "provider saved: id=1 kind=cloudflare label=主账号",
             "provider saved: id=1 kind=cloudflare label=renamed",
             "provider test: id=1 ok=true",
             "provider test: id=3 ok=false",
             "provider test failed: id=3 code=ERR_DNS_PROVIDER_AUTH message=Cloudflare 认证失败 "
             "detail=Authentication error\n",
             "provider deleted: id=3 label=wrong",
         }) {
        EXPECT_NE(log.find(wanted), std::string::npos) << wanted << "\n" << log;
    }
    EXPECT_EQ(log.find("provider deleted: id=1"), std::string::npos);
    EXPECT_EQ(log.find("provider deleted: id=99"), std::string::npos);
}

// A line break in a credential would end the header or field it is sent in and start one of its
// own: no credential field holding a control character is stored, on creation or on an edit.
TEST_F(ProviderCommands, CredentialsWithControlCharactersAreRefused)
{
    start();
    EXPECT_EQ(save({{"kind", "cloudflare"}, {"label", "kept"}, {"config", {{"api_token", k_token}}}}), ok("1"));
    struct Case {
        const char* kind;
        const char* key;
        std::string value;
    };
    const Case cases[] = {
        {"cloudflare", "api_token", "tok\r\nX-Injected: yes"},
        {"cloudflare", "api_token", "tok\n"},
        {"dnspod", "login_token", std::string("tok\0en", 6)},
        {"dnspod", "token_id", "12\t3"},
        {"aliyun", "access_key_secret", "sec\x7fret"},
        {"aliyun", "access_key_id", "AK\u0085ID"},
    };
    for (const auto& c : cases) {
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + " " + c.key + (edit ? " edit" : " new"));
            json::Json config = {{c.key, c.value}};
            // The other fields the kind needs, well-formed.
            for (const char* secret : {"api_token", "login_token", "access_key_secret"})
                if (!config.contains(secret))
                    config[secret] = "fine";
            json::Json cfg = {{"kind", c.kind}, {"label", "bad"}, {"config", config}};
            if (edit)
                cfg["id"] = 1;
            EXPECT_EQ(save(cfg), err("ERR_INVALID_SETTING", (std::string("DNS 服务商凭证 ") + c.key +
                                                             " 含有控制字符（如换行、制表符），请检查后重新填写")
                                                                .c_str()));
        }
    }
    // Nothing changed: the provider still works with its own token.
    const auto listed = call("list_providers");
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["label"], "kept");
    EXPECT_EQ(call("test_provider", {{"id", 1}})["ok"]["ok"], true);
    finish();
    EXPECT_EQ(vault_names().size(), 1u);
    for (const auto& request : cloudflare.requests())
        EXPECT_FALSE(request.header("X-Injected"));
}

// Credentials that work for an account holding no zone can place no record; and what the API
// says back never carries the token into the log or the answer.
TEST_F(ProviderCommands, TestOfAnAccountWithoutZonesAndOfAPeerRepeatingTheToken)
{
    test::CloudflareStandin empty{k_token, {}};
    start(empty.base_url());
    EXPECT_EQ(save({{"kind", "cloudflare"}, {"label", "empty"}, {"config", {{"api_token", k_token}}}}), ok("1"));
    EXPECT_EQ(call("test_provider", {{"id", 1}}),
              ok(R"({"ok":false,"message":"凭证有效，但账户下未找到域名区域","detail":null,"zone":null})"));
    finish();

    test::HttpStandin echo([](const test::StandinRequest& request) {
        const std::string* authorization = request.header("Authorization");
        json::Json error = {{"code", 6003}, {"message", "bad " + (authorization ? *authorization : std::string())}};
        return test::StandinAnswer{400, json::dump(json::Json{{"success", false}, {"errors", {error}}})};
    });
    start(echo.url("/client/v4"));
    auto tested = call("test_provider", {{"id", 1}});
    EXPECT_EQ(tested, ok(R"({"ok":false,"message":"Cloudflare API 错误","detail":"bad Bearer ***","zone":null})"));
    finish();
    ASSERT_EQ(echo.requests().size(), 1u);
    const std::string log = app_log();
    EXPECT_NE(log.find("message=Cloudflare API 错误 detail=bad Bearer ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("cf-secret-7Qz9"), std::string::npos) << log;
}

// A refusing API's own reason comes with the test's result for each of the three kinds: cut to
// a bounded size, and without the secret the API repeats from the request it was sent.
TEST_F(ProviderCommands, TestResultCarriesTheProvidersReasonBoundedAndWithoutSecrets)
{
    const std::string padding(6000, 'x');
    test::HttpStandin refusing([&](const test::StandinRequest& request) {
        const std::string* authorization = request.header("Authorization");
        const std::string sent =
            (authorization ? *authorization : std::string()) + " " + request.body + " " + request.query() + " ";
        if (request.path().starts_with("/client/v4"))
            return test::StandinAnswer{
                403, json::dump(json::Json{{"success", false},
                                           {"errors", {{{"code", 9109}, {"message", "Invalid access token; " + sent + padding}}}}})};
        if (request.path() == "/Domain.List")
            return test::StandinAnswer{
                200, json::dump(json::Json{{"status", {{"code", "8"}, {"message", "Login fail; " + sent + padding}}}})};
        return test::StandinAnswer{404, json::dump(json::Json{{"Code", "InvalidAccessKeyId.NotFound"},
                                                              {"Message", "Specified access key is not found; " + sent + padding}})};
    });
    start(refusing.url("/client/v4"), refusing.url(""), refusing.url("/"));
    struct Case {
        json::Json cfg;
        const char* message;
        const char* reason;
        const char* secret;
    };
    const Case cases[] = {
        {{{"kind", "cloudflare"}, {"label", "cf"}, {"config", {{"api_token", "cf-secret-7Qz9"}}}},
         "Cloudflare 认证失败", "Invalid access token; Bearer *** ", "cf-secret-7Qz9"},
        {{{"kind", "dnspod"}, {"label", "pod"}, {"config", {{"token_id", "12"}, {"login_token", "pod-secret-Hx1"}}}},
         "DNSPod 认证失败", "Login fail; ", "pod-secret-Hx1"},
        {{{"kind", "aliyun"}, {"label", "ali"}, {"config", {{"access_key_id", "LTAIgone"}, {"access_key_secret", "ali-secret-Wd4"}}}},
         "阿里云认证失败：AccessKey ID 不存在或已禁用（请在阿里云 RAM 访问控制中核对 AccessKey ID 并完整复制）",
         "Specified access key is not found; ", "ali-secret-Wd4"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(save(c.cfg), ok(std::to_string(++id).c_str()));
        const json::Json tested = call("test_provider", {{"id", id}});
        const json::Json& result = tested["ok"];
        ASSERT_TRUE(result.is_object()) << json::dump(tested);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["message"], c.message);
        ASSERT_TRUE(result["detail"].is_string()) << json::dump(tested);
        const std::string detail = result["detail"].get<std::string>();
        EXPECT_TRUE(detail.starts_with(c.reason)) << detail;
        EXPECT_LE(detail.size(), 4096u);
        EXPECT_NE(detail.find(" bytes)"), std::string::npos) << detail.substr(detail.size() - 40);
        EXPECT_EQ(json::dump(tested).find(c.secret), std::string::npos) << json::dump(tested);
    }
    finish();
    ASSERT_EQ(refusing.requests().size(), 3u);
    // The secrets were sent, and came back, yet reached neither the answers nor the log.
    const std::string log = app_log();
    for (const auto& c : cases)
        EXPECT_EQ(log.find(c.secret), std::string::npos) << c.secret;
}

// A row that cannot be stored must not leave its credentials in the vault, where nothing would
// ever name or delete them.
TEST_F(ProviderCommands, FailedInsertLeavesNoSecretBehind)
{
    start();
    EXPECT_EQ(save({{"kind", "cloudflare"}, {"label", "kept"}, {"config", {{"api_token", "t"}}}}), ok("1"));
    finish();
    const auto before = vault_names();
    sql("CREATE TRIGGER refuse_providers BEFORE INSERT ON dns_providers BEGIN SELECT RAISE(ABORT, 'refused by "
        "the test'); END");

    start();
    auto answer = save({{"kind", "cloudflare"}, {"label", "lost"}, {"config", {{"api_token", "t2"}}}});
    ASSERT_TRUE(answer.contains("err")) << json::dump(answer);
    EXPECT_EQ(answer["err"]["code"], "ERR_DB");
    EXPECT_EQ(answer["err"]["message"], "数据库操作失败");
    EXPECT_NE(answer["err"]["detail"].get<std::string>().find("refused by the test"), std::string::npos);
    EXPECT_EQ(call("list_providers")["ok"].size(), 1u);
    finish();
    EXPECT_EQ(vault_names(), before);
}

}  // namespace
}  // namespace ombri
