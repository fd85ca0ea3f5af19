// save_provider under faults: whatever fails, no secret is left that no row names, and an edit
// that fails leaves the provider as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/providers.hpp"
#include "common/json.hpp"
#include "lib/startup_recovery.hpp"
#include "state/app_state.hpp"
#include "storage/providers.hpp"
#include "support/fake_data_protection.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

// Counts the values written to the vault.
struct CountingProtection : FakeDataProtection {
    std::atomic<int> protects{0};

    Expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain,
                                                            std::string_view entropy) override
    {
        ++protects;
        return FakeDataProtection::protect(plain, entropy);
    }
};

// Below the size of a database page, above the size of the vault these tests fill: the
// database's writes fail as on a full disk, the vault's still succeed.
constexpr rlim_t k_database_refuses = 2048;
// Below the size of the smallest vault: no file may grow at all.
constexpr rlim_t k_nothing_fits = 16;

struct ProviderSaveTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<CountingProtection> protection = std::make_shared<CountingProtection>();
    std::shared_ptr<AppState> state = make_state();

    std::shared_ptr<AppState> make_state()
    {
        auto created = open_app_state(dir.path(), "linux", false, protection);
        EXPECT_TRUE(created.has_value());
        return *created;
    }

    std::vector<ProviderRecord> rows()
    {
        auto db = state->db()->lock();
        auto listed = list_provider_records(*db);
        EXPECT_TRUE(listed.has_value());
        return listed ? *listed : std::vector<ProviderRecord>{};
    }

    // The names of the provider secrets in the vault file.
    std::vector<std::string> provider_secret_names()
    {
        std::vector<std::string> names;
        std::error_code ec;
        if (!std::filesystem::exists(state->secrets()->path(), ec))
            return names;
        auto vault = json::parse(read_file(state->secrets()->path()));
        EXPECT_TRUE(vault.has_value());
        if (!vault)
            return names;
        for (const auto& [name, value] : vault->items())
            if (name.starts_with("dns_provider:"))
                names.push_back(name);
        return names;
    }

    std::string secret(const std::string& name)
    {
        auto read = state->secrets()->get_secret(name);
        EXPECT_TRUE(read.has_value());
        return read && *read ? std::string((*read)->view()) : std::string("<none>");
    }

    std::int64_t add_cloudflare(const std::string& token)
    {
        auto saved = save_provider(*state, ProviderInput{std::nullopt, "cloudflare", "cf",
                                                         json::Json{{"zone_id", "z1"}, {"api_token", token}}});
        EXPECT_TRUE(saved.has_value()) << saved.error().to_text();
        return saved ? *saved : 0;
    }
};

const ProviderInput k_aliyun_edit_template{
    std::nullopt, "aliyun", "ali", json::Json{{"access_key_id", "id1"}, {"access_key_secret", "new secret"}}};

TEST_F(ProviderSaveTest, ANewProviderThatCannotBeStoredLeavesNeitherRowNorSecret)
{
    struct Case {
        const char* name;
        std::optional<rlim_t> file_limit;
        bool vault_refuses;
        const char* message;
    };
    const Case cases[] = {
        {"the database refuses the row", k_database_refuses, false, "数据库操作失败"},
        {"the vault refuses the secret", std::nullopt, true, "DPAPI 加密失败"},
        // The row's insert waits in its transaction; the vault's file is the first to grow.
        {"the disk is full for the vault", k_nothing_fits, false, "密钥文件写入失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        protection->refuse_protect = c.vault_refuses;
        Result<std::int64_t> saved = unexpected(BackendError(ErrorCode::Internal, "not run"));
        {
            std::optional<FileSizeLimit> limit;
            if (c.file_limit)
                limit.emplace(*c.file_limit);
            saved = save_provider(*state, ProviderInput{std::nullopt, "cloudflare", "cf",
                                                        json::Json{{"api_token", "tok"}}});
        }
        protection->refuse_protect = false;
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message(), c.message) << saved.error().to_text();
        EXPECT_TRUE(rows().empty()) << "a row stayed without its secret";
        EXPECT_TRUE(provider_secret_names().empty()) << "a secret stayed without its row";
    }
    // Once the fault is gone the same save goes through.
    EXPECT_GT(add_cloudflare("tok"), 0);
    EXPECT_EQ(provider_secret_names().size(), 1u);
}

TEST_F(ProviderSaveTest, AKindSwitchTheDatabaseRefusesKeepsTheOldSecretAndRow)
{
    const std::int64_t id = add_cloudflare("old token");
    const ProviderRecord before = rows().at(0);

    ProviderInput edit = k_aliyun_edit_template;
    edit.id = id;
    Result<std::int64_t> saved = unexpected(BackendError(ErrorCode::Internal, "not run"));
    {
        FileSizeLimit limit(k_database_refuses);
        saved = save_provider(*state, edit);
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code(), ErrorCode::Db) << saved.error().to_text();

    const ProviderRecord after = rows().at(0);
    EXPECT_EQ(provider_kind_text(after), "cloudflare");
    EXPECT_EQ(after.secret_ref, before.secret_ref);
    EXPECT_EQ(secret(before.secret_ref), R"({"api_token":"old token"})") << "the old kind's secret was replaced";
    EXPECT_EQ(provider_secret_names(), std::vector<std::string>{before.secret_ref});
}

// An edit never writes over the entry its committed row names: its secrets go under a new name,
// and the former entry goes once the row names the new one. An edit without secrets leaves the
// vault alone.
TEST_F(ProviderSaveTest, EditsWithSecretsMoveThemUnderANewName)
{
    const std::int64_t id = add_cloudflare("old token");
    std::string ref = rows().at(0).secret_ref;

    struct Case {
        const char* name;
        ProviderInput edit;
        const char* kind;
        std::optional<std::string> secret;  // none: the edit keeps the stored entry
    };
    const Case cases[] = {
        {"the same kind with a new secret", ProviderInput{id, "cloudflare", "cf2", json::Json{{"api_token", "t2"}}},
         "cloudflare", R"({"api_token":"t2"})"},
        {"the same kind without a secret", ProviderInput{id, "cloudflare", "cf3", json::Json{{"api_token", " "}}},
         "cloudflare", std::nullopt},
        {"another kind", ProviderInput{id, "aliyun", "ali", k_aliyun_edit_template.config}, "aliyun",
         R"({"access_key_secret":"new secret"})"},
        {"an Aliyun key pair", ProviderInput{id, "aliyun", "ali", json::Json{{"access_key_id", "id2"},
                                                                          {"access_key_secret", "secret2"}}},
         "aliyun", R"({"access_key_secret":"secret2"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = secret(ref);
        const int writes = protection->protects;
        auto saved = save_provider(*state, c.edit);
        ASSERT_TRUE(saved.has_value()) << saved.error().to_text();
        const ProviderRecord after = rows().at(0);
        EXPECT_EQ(provider_kind_text(after), c.kind);
        EXPECT_EQ(after.label, c.edit.label);
        if (c.secret) {
            EXPECT_NE(after.secret_ref, ref);
            EXPECT_EQ(secret(after.secret_ref), *c.secret);
        } else {
            EXPECT_EQ(after.secret_ref, ref);
            EXPECT_EQ(secret(ref), before);
            EXPECT_EQ(protection->protects, writes) << "the vault was written";
        }
        EXPECT_EQ(provider_secret_names(), std::vector<std::string>{after.secret_ref});
        ref = after.secret_ref;
    }

    // A refused vault write leaves the edit undone.
    protection->refuse_protect = true;
    auto refused = save_provider(*state, ProviderInput{id, "aliyun", "ali2", json::Json{{"access_key_secret", "x"}}});
    protection->refuse_protect = false;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(rows().at(0).label, "ali");
    EXPECT_EQ(rows().at(0).secret_ref, ref);
    EXPECT_EQ(secret(ref), R"({"access_key_secret":"secret2"})");
    EXPECT_EQ(provider_secret_names(), std::vector<std::string>{ref});
}

// On a full disk an edit of the key pair fails whole: the row keeps its AccessKey ID and the
// vault the secret that belongs to it.
TEST_F(ProviderSaveTest, AnEditOnAFullDiskKeepsTheFormerPair)
{
    auto created = save_provider(*state, k_aliyun_edit_template);
    ASSERT_TRUE(created.has_value()) << created.error().to_text();
    const ProviderRecord before = rows().at(0);
    for (const rlim_t limit : {k_nothing_fits, k_database_refuses}) {
        SCOPED_TRACE(limit);
        Result<std::int64_t> saved = unexpected(BackendError(ErrorCode::Internal, "not run"));
        {
            FileSizeLimit full(limit);
            saved = save_provider(*state, ProviderInput{*created, "aliyun", "ali",
                                                        json::Json{{"access_key_id", "id2"},
                                                                   {"access_key_secret", "secret2"}}});
        }
        ASSERT_FALSE(saved.has_value());
        const ProviderRecord after = rows().at(0);
        EXPECT_EQ(after.config_json, before.config_json);
        EXPECT_EQ(after.secret_ref, before.secret_ref);
        EXPECT_EQ(secret(before.secret_ref), R"({"access_key_secret":"new secret"})");
        EXPECT_EQ(provider_secret_names(), std::vector<std::string>{before.secret_ref});
    }
}

}  // namespace
}  // namespace ombri::test
