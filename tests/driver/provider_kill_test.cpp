// Provider saves and deletes killed through the headless driver, at each step between the vault
// write and the row's commit and at moments spread over the command: after the next start every
// provider is wholly as before or wholly as the command left it (its row and the secret its row
// names from one save), and the vault holds no provider secret that no row names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/linux/secret_service_protection.hpp"
#include "secret/keyring.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "support/driver_process.hpp"
#include "support/kill_harness.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

// What a provider is made of, the secret's name aside (every save gives a new one).
struct StoredProvider {
    // The secret is held by value, so an edit that keeps the same secret text still compares equal
    // even though every save gives the secret a new name in the vault.
    std::string kind;
    std::string label;
    std::string config_json;
    // Empty when the vault read succeeds but holds no entry under the row's secret name.
    std::optional<std::string> secret;

    // Memberwise equality over all four fields, so the map comparisons in whole_old_or_new match
    // only when every id has the same kind, label, config text and secret.
    bool operator==(const StoredProvider&) const = default;
};

// Providers are keyed by row id, so a picture with the same rows under other ids does not compare
// equal.
struct ProviderPicture {
    std::map<std::int64_t, StoredProvider> providers;
    // Provider secrets in the vault that no row names.
    std::set<std::string> unowned;
};

std::string describe(const ProviderPicture& picture)
{
    std::string text;
    for (const auto& [id, p] : picture.providers)
        text += fmt::format("  {}: {} {} {} secret={}\n", id, p.kind, p.label, p.config_json,
                            p.secret.value_or("<none>"));
    for (const auto& name : picture.unowned)
        text += fmt::format("  unowned secret {}\n", name);
    return text;
}

// The vault of a state folder, opened with the key file the driver keeps under its config.
SecretStore vault_of(const fs::path& root)
{
    // start() sets XDG_CONFIG_HOME to root/config, so this key path matches the one the driver
    // used for the same state folder.
    return SecretStore(root / "data" / "secrets.bin",
                       std::make_shared<platform::SecretServiceProtection>(
                           platform::MasterKeyStore::KeyFileOnly, root / "config" / "com.zuvel.brevanto" / "master.key"));
}

// Reads the rows through the same storage code the driver uses, then each row's secret, and throws
// on any read error so an unreadable state stops the check instead of passing as empty.
ProviderPicture picture_of(const fs::path& root)
{
    ProviderPicture picture;
    auto db = Database::open(root / "data" / "ssl_cert.db", OpenMode::ReadOnly);
    if (!db)
        throw std::runtime_error("cannot open the database: " + db.error().text());
    auto rows = list_provider_records(*db);
    if (!rows)
        throw std::runtime_error("cannot read the providers: " + rows.error().text());
    SecretStore vault = vault_of(root);
    std::set<std::string> owned;
    for (const auto& row : *rows) {
        // A failed read is an error, while a missing entry is a success whose value is empty; the
        // two cases are handled differently below.
        auto secret = vault.get_secret(row.secret_ref);
        if (!secret)
            throw std::runtime_error("cannot read the secret of provider " + std::to_string(row.id) + ": " +
                                     secret.error().to_text());
        picture.providers[row.id] =
            StoredProvider{provider_kind_text(row), row.label, row.config_json,
                           *secret ? std::optional<std::string>((*secret)->view()) : std::nullopt};
        owned.insert(row.secret_ref);
    }
    // Every name in the vault is listed, but only names with the provider prefix that no row
    // claims count as unowned; ACME account keys and other names are ignored.
    auto names = vault.secret_names();
    if (!names)
        throw std::runtime_error("cannot read the vault: " + names.error().to_text());
    for (const auto& name : *names)
        if (name.starts_with(k_provider_secret_prefix) && !owned.contains(name))
            picture.unowned.insert(name);
    return picture;
}

// The label is always "new", so any save changes the label of a prepared row (all are "old"), and
// a command that took effect is easy to tell apart; with no id the save creates a row.
json::Json save_args(std::optional<std::int64_t> id, const char* kind, json::Json config)
{
    json::Json cfg = {{"kind", kind}, {"label", "new"}, {"config", std::move(config)}};
    if (id)
        cfg["id"] = *id;
    return {{"cfg", cfg}};
}

// steps holds the names passed as OMBRI_DRIVER_PROVIDER_KILL_AT; each one marks a point in the
// command where the driver is killed.
struct ProviderCommand {
    std::string name;
    std::string cmd;
    json::Json args;
    std::vector<std::string> steps;
};

// Each changes one provider of the prepared state; the values name the save they belong to.
const std::vector<ProviderCommand>& commands()
{
    // Ids 1, 2 and 3 are the aliyun, cloudflare and dnspod rows saved in that order by
    // SetUpTestSuite. The edit without secrets writes no secret, so its only step is the commit.
    static const std::vector<ProviderCommand> list = {
        {"an Aliyun edit with a new key pair", "save_provider",
         save_args(1, "aliyun", {{"access_key_id", "AK-new"}, {"access_key_secret", "SK-new"}}),
         {"secret_written", "row_committed"}},
        {"a kind switch", "save_provider",
         save_args(2, "aliyun", {{"access_key_id", "AK-new"}, {"access_key_secret", "SK-new"}}),
         {"secret_written", "row_committed"}},
        {"an edit without secrets", "save_provider", save_args(1, "aliyun", {{"access_key_id", "AK-new"}}),
         {"row_committed"}},
        {"a new provider", "save_provider",
         save_args(std::nullopt, "cloudflare", {{"api_token", "T-new"}, {"zone_id", "z-new"}}),
         {"secret_written", "row_committed"}},
        {"a delete", "delete_provider", {{"id", 3}}, {"row_deleted"}},
    };
    return list;
}

class ProviderKill : public ::testing::Test {
protected:
    // The config folder is created before the driver starts. The kill variable is set only when a
    // step is given, so start(root) runs the driver to the end.
    static std::unique_ptr<DriverProcess> start(const fs::path& root, const std::string& kill_at = {})
    {
        fs::create_directories(root / "config");
        std::vector<std::string> env = {
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "xdg-data").string(),
        };
        if (!kill_at.empty())
            env.push_back("OMBRI_DRIVER_PROVIDER_KILL_AT=" + kill_at);
        return std::make_unique<DriverProcess>(root / "data", env);
    }

    // The prepared state is built once for the whole suite and copied for every run. Its three
    // saves, on a fresh database, give the ids 1 to 3 that commands() uses.
    static void SetUpTestSuite()
    {
        s_dirs = new TempDir;
        auto driver = start(prepared());
        for (const auto& cfg : {
                 json::Json{{"kind", "aliyun"}, {"label", "old"},
                            {"config", {{"access_key_id", "AK-old"}, {"access_key_secret", "SK-old"}}}},
                 json::Json{{"kind", "cloudflare"}, {"label", "old"},
                            {"config", {{"api_token", "T-old"}, {"zone_id", "z-old"}}}},
                 json::Json{{"kind", "dnspod"}, {"label", "old"},
                            {"config", {{"token_id", "1"}, {"login_token", "L-old"}}}},
             }) {
            auto answer = driver->call("save_provider", {{"cfg", cfg}});
            ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
        }
        ASSERT_EQ(driver->finish().status, 0);
    }

    static void TearDownTestSuite() { delete s_dirs; }

    static fs::path prepared() { return s_dirs->path() / "prepared"; }

    // The state once the command has run to its end without a kill.
    ProviderPicture completed(const ProviderCommand& command)
    {
        // Each call starts from a fresh copy, so a result from an earlier command never carries
        // over.
        const fs::path root = m_runs.path() / "completed";
        fs::remove_all(root);
        copy_state(prepared(), root);
        auto driver = start(root);
        auto answer = driver->call(command.cmd, command.args);
        EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
        EXPECT_EQ(driver->finish().status, 0);
        return picture_of(root);
    }

    StateCheck whole_old_or_new(const ProviderCommand& command)
    {
        // Both pictures are taken once, before any kill run, and captured by value. Each run's
        // state must match one of them in full, and in both cases it must hold no unowned provider
        // secret.
        return [old = picture_of(prepared()), done = completed(command)](const fs::path& root, const fs::path&) {
            std::vector<std::string> faults;
            const ProviderPicture now = picture_of(root);
            // For example, a new provider killed after secret_written but before row_committed
            // must show the three old rows only, and its new secret must not remain in the vault.
            if (now.providers != old.providers && now.providers != done.providers)
                faults.push_back("the providers are neither as before nor as saved:\n" + describe(now) +
                                 "before:\n" + describe(old) + "saved:\n" + describe(done));
            if (!now.unowned.empty())
                faults.push_back("secrets that no provider names are left:\n" + describe(now));
            return faults;
        };
    }

    // The first function sends the command without waiting for its answer, so a kill can land
    // while it runs; the second calls list_providers. The captured reference stays valid because
    // commands() returns a static list.
    static KillOperation operation(const ProviderCommand& command)
    {
        return {command.name, [&command](DriverProcess& d) { d.send(command.cmd, command.args); },
                [](DriverProcess& d) { d.call("list_providers"); }};
    }

    static TempDir* s_dirs;
    TempDir m_runs;
};

TempDir* ProviderKill::s_dirs = nullptr;

// The check is built once per command. Every step in its list then gets its own kill run, starting
// from the prepared state with the kill variable set to that step.
TEST_F(ProviderKill, KilledAtEachStepLeavesEveryProviderWholeOldOrNew)
{
    for (const auto& command : commands()) {
        const auto check = whole_old_or_new(command);
        KillHarness runs(prepared(), [](const fs::path& root) { return start(root); });
        for (const auto& step : command.steps) {
            SCOPED_TRACE(command.name + " at " + step);
            for (const auto& fault : runs.run_self_ending(
                     operation(command), step, [&](const fs::path& root) { return start(root, step); }, check))
                ADD_FAILURE() << fault;
        }
    }
}

// Kills at moments spread over the command rather than at named steps; the same whole-old-or-new
// check applies.
TEST_F(ProviderKill, KilledAtSpreadMomentsLeavesEveryProviderWholeOldOrNew)
{
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.name);
        KillHarness runs(prepared(), [](const fs::path& root) { return start(root); });
        for (const auto& fault : runs.run(operation(command), kill_run_count(4), whole_old_or_new(command)))
            ADD_FAILURE() << fault;
    }
}

// What earlier versions could leave: a secret whose row was never stored, beside the secrets of
// others. The next start removes only the provider secret that no row names.
TEST_F(ProviderKill, StartRemovesOnlyProviderSecretsNoRowNames)
{
    // Plants one provider-prefixed secret that no row names, next to an ACME account key and an
    // unrelated name. Only the first may be removed at start.
    const fs::path root = m_runs.path() / "orphans";
    copy_state(prepared(), root);
    {
        // The vault stays open only inside this block, so it is closed before the driver opens the
        // same file.
        SecretStore vault = vault_of(root);
        ASSERT_TRUE(vault.set_secret("dns_provider:0b8c6a52-4f0e-4c4e-9d54-1d1b0b7a2f10", "{}").has_value());
        ASSERT_TRUE(vault.set_secret("acme_account:staging:ops@example.org", "key").has_value());
        ASSERT_TRUE(vault.set_secret("mine", "stays").has_value());
    }
    // Taken from the prepared folder, which root copies, so it gives the rows that the start must
    // leave untouched.
    const ProviderPicture before = picture_of(prepared());
    // Confirms the planted name is the only unowned secret before the start, so an empty set
    // afterwards shows that this one name was removed.
    ASSERT_EQ(picture_of(root).unowned.size(), 1u);
    auto driver = start(root);
    EXPECT_EQ(driver->finish().status, 0);
    const ProviderPicture after = picture_of(root);
    EXPECT_EQ(after.providers, before.providers) << describe(after);
    EXPECT_TRUE(after.unowned.empty()) << describe(after);
    SecretStore vault = vault_of(root);
    auto names = vault.secret_names();
    ASSERT_TRUE(names.has_value());
    const std::set<std::string> kept(names->begin(), names->end());
    EXPECT_TRUE(kept.contains("acme_account:staging:ops@example.org"));
    EXPECT_TRUE(kept.contains("mine"));
    EXPECT_NE(read_file(root / "data" / "app.log").find("startup: removed 1 provider secret(s) that no provider names"),
              std::string::npos);
}

}  // namespace
}  // namespace ombri::test
