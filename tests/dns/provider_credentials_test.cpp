/*
 * Checks how stored DNS provider credentials are read and turned into clients. Each case writes a
 * vault entry under one secret reference, builds a provider record that points at it, and compares
 * the credentials read back, or the refusal given, with what the case expects. The fixture's vault
 * keeps its file in the test's own temporary directory behind a fake data protection. Within one
 * loop every case overwrites the same entry in turn. Later tests run the client builder over
 * stored values that hold control characters or a kind it does not know, and a last one checks
 * that a DNS operation runs its body once on a worker thread of the runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dns/provider.hpp"
#include "support/fake_data_protection.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

// Every record the fixture builds points at this one reference, so each case's set_secret or
// delete_secret replaces whatever the previous case left there.
constexpr const char* k_ref = "dns_provider:0d5c8d1e-58a4-4c3e-8c0e-5d7c1d0b9f11";

struct ProviderCredentialsTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<FakeDataProtection> protection = std::make_shared<FakeDataProtection>();
    SecretStore vault{dir / "secrets.bin", protection};

    // Only kind and configuration vary between records; id, label and secret reference stay fixed,
    // so a different outcome comes from the configuration and the vault entry alone.
    ProviderRecord record(ProviderKind kind, std::string config_json)
    {
        ProviderRecord r;
        r.id = 1;
        r.kind = kind;
        r.label = "mine";
        r.config_json = std::move(config_json);
        r.secret_ref = k_ref;
        r.enabled = false;  // plays no part
        return r;
    }
};

struct CredentialCase {
    const char* name;
    ProviderKind kind;
    const char* config_json;
    // Null makes the loop delete the entry before reading, which covers a record whose secret was
    // never stored or was lost.
    const char* secret;  // null: no vault entry
    // Expected on success:
    const char* id;      // access_key_id or token_id
    const char* secret_value;
    // Expected on refusal (null: success):
    const char* refusal;
};

constexpr const char* k_aliyun_missing =
    "密钥存储中未找到阿里云 Secret（可能之前保存失败），请编辑该服务商并重新填写 Secret 后保存";
constexpr const char* k_dnspod_missing =
    "密钥存储中未找到 DNSPod Token（可能之前保存失败），请编辑该服务商并重新填写后保存";
constexpr const char* k_cloudflare_missing =
    "密钥存储中未找到 Cloudflare Token（可能之前保存失败），请编辑该服务商并重新填写后保存";

// Worked example: "vault wins over the configuration" stores {"api_token":"vault"} while the
// configuration says "cfg", and the read gives "vault"; "secret only in the configuration" stores
// "{}" and falls back to "cfg". Blanks alone, U+3000 among them, count as missing, while a token
// with blanks around real text is kept exactly as stored.
const CredentialCase k_cases[] = {
    {"saved without a secret", ProviderKind::Cloudflare, "{}", "{}", "", "", k_cloudflare_missing},
    {"entry gone", ProviderKind::Aliyun, R"({"access_key_id":"AK"})", nullptr, "", "", k_aliyun_missing},
    {"entry not an object", ProviderKind::Dnspod, "{}", R"("login_token")", "", "", k_dnspod_missing},
    {"blank token", ProviderKind::Cloudflare, "{}", R"({"api_token":"   "})", "", "", k_cloudflare_missing},
    {"ideographic blank token", ProviderKind::Cloudflare, "{}", "{\"api_token\":\"\u3000\"}", "", "",
     k_cloudflare_missing},
    {"token not a string", ProviderKind::Cloudflare, "{}", R"({"api_token":42})", "", "", k_cloudflare_missing},
    {"token kept with its blanks", ProviderKind::Cloudflare, "{}", R"({"api_token":"  tok  "})", "", "  tok  ",
     nullptr},
    {"secret only in the configuration", ProviderKind::Cloudflare, R"({"api_token":"cfg"})", "{}", "", "cfg",
     nullptr},
    {"vault wins over the configuration", ProviderKind::Cloudflare, R"({"api_token":"cfg"})",
     R"({"api_token":"vault"})", "", "vault", nullptr},
    {"aliyun", ProviderKind::Aliyun, R"({"access_key_id":"AK"})", R"({"access_key_secret":"SK"})", "AK", "SK",
     nullptr},
    {"aliyun configuration not JSON", ProviderKind::Aliyun, "{oops", R"({"access_key_secret":"SK"})", "", "SK",
     nullptr},
    {"aliyun id from the vault", ProviderKind::Aliyun, "[]", R"({"access_key_secret":"SK","access_key_id":"V"})",
     "V", "SK", nullptr},
    {"dnspod token id only from the configuration", ProviderKind::Dnspod, R"({"token_id":"12"})",
     R"({"login_token":"LT","token_id":"99"})", "12", "LT", nullptr},
    {"dnspod token id in the vault is ignored", ProviderKind::Dnspod, "{}", R"({"login_token":"LT","token_id":"99"})",
     "", "LT", nullptr},
};

TEST_F(ProviderCredentialsTest, CredentialsByKind)
{
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.name);
        // The delete for null cases matters because the entry is shared, and an entry set by an
        // earlier case would otherwise be read here.
        if (c.secret)
            ASSERT_TRUE(vault.set_secret(k_ref, c.secret).has_value());
        else
            ASSERT_TRUE(vault.delete_secret(k_ref).has_value());
        auto read = read_provider_credentials(record(c.kind, c.config_json), vault);
        if (c.refusal) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().code(), ErrorCode::DnsProviderAuth);
            EXPECT_EQ(read.error().message(), c.refusal);
            // A refusal carries its message alone, with no detail, so the user sees only the text
            // telling them to re-enter the secret.
            EXPECT_FALSE(read.error().detail());
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().to_text();
        EXPECT_EQ(read->kind, c.kind);
        switch (c.kind) {
        case ProviderKind::Aliyun:
            EXPECT_EQ(read->access_key_id, c.id);
            EXPECT_EQ(read->access_key_secret.view(), c.secret_value);
            break;
        case ProviderKind::Dnspod:
            EXPECT_EQ(read->token_id, c.id);
            EXPECT_EQ(read->login_token.view(), c.secret_value);
            break;
        case ProviderKind::Cloudflare:
            EXPECT_EQ(read->api_token.view(), c.secret_value);
            break;
        }
    }
}

TEST_F(ProviderCredentialsTest, VaultErrorIsPassedOn)
{
    // An entry that cannot be decoded is the vault's error, not a missing secret.
    test::write_file(dir / "secrets.bin", R"({"dns_provider:0d5c8d1e-58a4-4c3e-8c0e-5d7c1d0b9f11": "!!"})");
    // The file was written directly rather than through set_secret, so the value under k_ref is
    // one the vault did not encode itself, and the read must stop on the vault's decoding error.
    auto read = read_provider_credentials(record(ProviderKind::Cloudflare, "{}"), vault);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::Internal);
}

TEST_F(ProviderCredentialsTest, EachKindBuildsItsClient)
{
    // One entry holds the secret field of all three kinds, so the same vault content serves every
    // kind in the loop below.
    ASSERT_TRUE(
        vault.set_secret(k_ref, R"({"api_token":"t","login_token":"t","access_key_secret":"t"})").has_value());
    for (ProviderKind kind : {ProviderKind::Aliyun, ProviderKind::Dnspod, ProviderKind::Cloudflare}) {
        SCOPED_TRACE(std::string(provider_kind_name(kind)));
        auto built = build_dns_provider(record(kind, "{}"), vault);
        ASSERT_TRUE(built.has_value()) << built.error().to_text();
        EXPECT_EQ((*built)->provider_kind_name(), provider_kind_name(kind));
    }
    // The credential checks come first.
    ASSERT_TRUE(vault.set_secret(k_ref, "{}").has_value());
    // With "{}" Aliyun has no access_key_secret, and the builder returns the same DnsProviderAuth
    // refusal that reading the credentials gives.
    auto built = build_dns_provider(record(ProviderKind::Aliyun, "{}"), vault);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().code(), ErrorCode::DnsProviderAuth);
}

// A credential stored before control characters were refused on saving never reaches a request.
TEST_F(ProviderCredentialsTest, StoredCredentialWithAControlCharacterIsRefused)
{
    struct Case {
        ProviderKind kind;
        const char* config_json;
        const char* secret;
        const char* key;
    };
    // The control character sits in the vault secret for some cases and in the configuration for
    // others, and covers CR LF, NUL, tab, DEL and U+009B; the message names the key, never the
    // value.
    const Case cases[] = {
        {ProviderKind::Cloudflare, "{}", R"({"api_token":"tok\r\nX-Injected: yes"})", "api_token"},
        {ProviderKind::Cloudflare, R"({"api_token":"cfg\n"})", "{}", "api_token"},
        {ProviderKind::Dnspod, "{}", R"({"login_token":"t\u0000k"})", "login_token"},
        {ProviderKind::Dnspod, R"({"token_id":"1\t2"})", R"({"login_token":"tk"})", "token_id"},
        {ProviderKind::Aliyun, "{}", R"({"access_key_secret":"s\u007f"})", "access_key_secret"},
        {ProviderKind::Aliyun, R"({"access_key_id":"AK\u009b"})", R"({"access_key_secret":"s"})", "access_key_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        ASSERT_TRUE(vault.set_secret(k_ref, c.secret).has_value());
        auto built = build_dns_provider(record(c.kind, c.config_json), vault);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().code(), ErrorCode::InvalidSetting);
        EXPECT_EQ(built.error().message(), std::string("已保存的 DNS 服务商凭证 ") + c.key +
                                               " 含有控制字符，请编辑该服务商并重新填写后保存");
    }
}

// A row whose kind is none of the three was once built as DNSPod, sending a token meant for
// another provider to DNSPod.
TEST_F(ProviderCredentialsTest, UnknownKindIsRefused)
{
    ASSERT_TRUE(vault.set_secret(k_ref, R"({"login_token":"t"})").has_value());
    for (const char* text : {"route53", "Cloudflare", ""}) {
        SCOPED_TRACE(text);
        auto r = record(ProviderKind::Dnspod, "{}");
        // The record's kind field says Dnspod, yet a set unknown_kind must still refuse the build,
        // and the message repeats the raw text even when it is empty.
        r.unknown_kind = text;
        auto built = build_dns_provider(r, vault);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().code(), ErrorCode::InvalidSetting);
        EXPECT_EQ(built.error().message(), std::string("未知的 DNS 服务商类型: ") + text);
    }
}

TEST(DnsOperation, CompletesOnceOnTheRunTime)
{
    Runtime runtime(2);
    int runs = 0;
    bool on_worker = false;
    // The body counts its runs and records whether it ran on a worker thread of this runtime, then
    // fails, so the test can see its error passed through unchanged.
    DnsOperation op([&]() -> Result<void> {
        ++runs;
        on_worker = runtime.on_worker_thread();
        return unexpected(BackendError(ErrorCode::DnsProviderApi, "refused"));
    });
    // The operation is moved into wait, so it can be waited on only once; the result is the body's
    // own error, message included.
    auto result = std::move(op).wait(runtime);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "refused");
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(on_worker);
}

}  // namespace
}  // namespace ombri::test
