// An export killed through the headless driver at moments spread over its whole run, from the
// command to a while after its answer: the next start leaves the data directory as it was (rows,
// every certificate folder and what its links lead to byte for byte with their modes, the vault)
// and the downloads folder holds no backup and nothing half written, or one whole backup that
// imports into a fresh machine as the machine it was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/container.hpp"
#include "backup/restore_transaction.hpp"
#include "backup_fixture.hpp"
#include "cert/deploy.hpp"
#include "cert/files.hpp"
#include "lib/startup_recovery.hpp"
#include "secret/keyring.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "storage/settings.hpp"
#include "support/cert_files.hpp"
#include "support/driver_machine.hpp"
#include "support/kill_harness.hpp"
#include "support/stored_picture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_pass = "correct horse battery";

// The secrets that the rows name, which a backup carries; the vault holds one more of the machine's.
const std::vector<std::string> k_secret_names = {"acme_account:production:ops@kill.test",
                                                 "acme_account:staging:ops@kill.test", "dns_provider:cf"};

fs::path folder_of(const fs::path& root, const std::string& name)
{
    return root / "data" / "certs" / name;
}

// A machine in `root` (data/, config/, tmp/, keys/): a provider with its token, the accounts'
// keys, a setting, and production and staging certificates with real files; linked.test's chain
// and key live in keys/, behind links of the user's, and prod.test's folder holds a file of the
// user's beside the set.
void fill_machine(const fs::path& root)
{
    fs::create_directories(root / "tmp");
    auto made = open_app_state(root / "data", "linux", false, protection_of(root));
    ASSERT_TRUE(made.has_value());
    AppState& state = **made;
    for (const auto& name : k_secret_names)
        ASSERT_TRUE(state.secrets()->set_secret(name, "value of " + name).has_value());
    ASSERT_TRUE(state.secrets()->set_secret("mine", "stays on this machine").has_value());
    auto db = state.db()->lock();
    const auto provider =
        insert_provider_record(*db, ProviderKind::Cloudflare, "cf", R"({"zone_id":"z"})", "dns_provider:cf");
    ASSERT_TRUE(provider.has_value());
    ASSERT_TRUE(put_setting_value(*db, "contact_email", "ops@kill.test").has_value());
    ASSERT_TRUE(put_setting_value(*db, "http01_port", "8089").has_value());
    const std::string password(k_pfx_password);
    struct Made {
        std::string domain;
        AcmeDirectory directory;
        bool dns;
    };
    for (const Made& c : {Made{"prod.test", AcmeDirectory::production, false},
                          Made{"stage.test", AcmeDirectory::staging, true},
                          Made{"linked.test", AcmeDirectory::production, false},
                          Made{"both.test", AcmeDirectory::staging, false}}) {
        const TestChain chain = make_test_chain(2, TestKeyType::ec_p384, c.domain);
        auto paths = test::place_cert_files(state.certs_dir(), c.domain, c.directory, chain.chain_pem,
                                            chain.leaf_key_pem, password);
        ASSERT_TRUE(paths.has_value());
        CertificateRecord row;
        row.domain = c.domain;
        row.alt_names = {c.domain, "www." + c.domain};
        row.challenge_type = c.dns ? "dns01" : "http01";
        row.provider_id = c.dns ? std::optional<std::int64_t>(*provider) : std::nullopt;
        row.directory = c.directory == AcmeDirectory::staging ? "staging" : "production";
        row.cert_chain_path = paths->chain.string();
        row.private_key_path = paths->key.string();
        row.issuer = "Kill CA";
        row.issued_at = "2026-10-01T00:00:00+00:00";
        row.expires_at = leaf_expiry(chain.chain_pem);
        ASSERT_TRUE(insert_certificate_record(*db, row).has_value());
    }
    fs::create_directories(root / "keys");
    fs::permissions(root / "keys", fs::perms::owner_all);
    for (const char* name : {"fullchain.pem", "privkey.pem"}) {
        fs::rename(folder_of(root, "linked.test") / name, root / "keys" / (std::string("linked.test.") + name));
        fs::create_symlink(fs::path("../../../keys") / (std::string("linked.test.") + name),
                           folder_of(root, "linked.test") / name);
    }
    write_file(folder_of(root, "prod.test") / "notes.txt", "the user's own file\n");
    fs::permissions(folder_of(root, "prod.test") / "notes.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                                    fs::perms::group_read);
}

// Every row of every table, as text.
std::map<std::string, std::vector<std::string>> table_rows(const fs::path& db_file,
                                                           const std::vector<std::string>& skipped = {})
{
    std::map<std::string, std::vector<std::string>> tables;
    auto db = Database::open(db_file, OpenMode::ReadOnly);
    EXPECT_TRUE(db.has_value());
    if (!db)
        return tables;
    std::vector<std::string> names;
    {
        auto listed = db->prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        EXPECT_TRUE(listed.has_value());
        while (listed && listed->step().value_or(false))
            names.push_back(listed->column_text(0).value_or(""));
    }
    for (const auto& table : names) {
        if (std::find(skipped.begin(), skipped.end(), table) != skipped.end())
            continue;
        std::string columns;
        auto info = db->prepare("SELECT name FROM pragma_table_info('" + table + "')");
        EXPECT_TRUE(info.has_value());
        while (info && info->step().value_or(false))
            columns += (columns.empty() ? "quote(" : "||','||quote(") + info->column_text(0).value_or("") + ")";
        auto rows = db->prepare("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
        EXPECT_TRUE(rows.has_value()) << table;
        auto& kept = tables[table];
        while (rows && rows->step().value_or(false))
            kept.push_back(rows->column_text(0).value_or(""));
    }
    return tables;
}

// Each entry under `dir` (links as links): its kind, mode and bytes or target.
std::map<std::string, std::string> tree_of(const fs::path& dir)
{
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status();
        const std::string mode = fmt::format("{:o}", static_cast<unsigned>(status.permissions()));
        std::string what;
        if (fs::is_symlink(status))
            what = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            what = "dir " + mode;
        else
            what = "file " + mode + " " + read_file(it->path());
        tree[fs::relative(it->path(), dir).string()] = std::move(what);
    }
    return tree;
}

// What the data directory holds that an export must leave alone.
struct DataPicture {
    std::map<std::string, std::vector<std::string>> tables;
    std::map<std::string, std::string> certs;
    std::map<std::string, std::string> keys;
    std::string vault;
    std::string master_key;

    bool operator==(const DataPicture&) const = default;
};

DataPicture data_picture(const fs::path& root)
{
    return DataPicture{table_rows(root / "data" / "ssl_cert.db"), tree_of(root / "data" / "certs"),
                       tree_of(root / "keys"), read_file(root / "data" / "secrets.bin"),
                       read_file(root / "config" / "com.zuvel.brevanto" / "master.key")};
}

std::string differences(const DataPicture& now, const DataPicture& before)
{
    std::string text;
    if (now.tables != before.tables) {
        for (const auto& [table, rows] : now.tables) {
            const auto old = before.tables.find(table);
            if (old == before.tables.end() || old->second != rows)
                text += "table " + table + " changed\n";
        }
    }
    for (const auto* pair : {&now.certs, &now.keys}) {
        const auto& old = pair == &now.certs ? before.certs : before.keys;
        for (const auto& [name, what] : *pair) {
            const auto found = old.find(name);
            if (found == old.end())
                text += "new: " + name + "\n";
            else if (found->second != what)
                text += "changed: " + name + "\n";
        }
        for (const auto& [name, what] : old)
            if (!pair->contains(name))
                text += "gone: " + name + "\n";
    }
    if (now.vault != before.vault)
        text += "the vault changed\n";
    if (now.master_key != before.master_key)
        text += "the master key changed\n";
    return text;
}

// What a backup carries of a machine, as an import into another machine gives it back: the
// settings of the machine alone stay out.
StoredPicture content_picture(const fs::path& root)
{
    StoredPicture picture = stored_picture(root, k_secret_names);
    std::erase_if(picture.settings, [](const auto& setting) { return is_local_only_setting(setting.first); });
    return picture;
}

class ExportKill : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dirs = new TempDir;
        fill_machine(prepared());
        s_data = new DataPicture(data_picture(prepared()));
        s_content = new StoredPicture(content_picture(prepared()));
    }

    static void TearDownTestSuite()
    {
        delete s_content;
        delete s_data;
        delete s_dirs;
    }

    static fs::path prepared() { return s_dirs->path() / "prepared"; }

    static std::unique_ptr<DriverProcess> start(const fs::path& root) { return start_machine_driver(root); }

    static KillOperation export_operation()
    {
        return KillOperation{
            "export",
            [](DriverProcess& driver) { driver.send("export_backup_package", {{"password", k_pass}}); },
            [](DriverProcess& driver) {
                auto answer = driver.next_answer(std::chrono::seconds(120));
                if (!answer.contains("ok"))
                    throw std::runtime_error("the export failed: " + json::dump(answer));
            },
        };
    }

    // The faults of a backup: it does not import into a fresh machine, or not as the machine it
    // was made from.
    static std::vector<std::string> import_faults(const fs::path& backup, const fs::path& fresh)
    {
        if (auto refused = import_into_fresh_machine(backup, k_pass, fresh))
            return {*refused};
        std::vector<std::string> faults;
        if (const StoredPicture now = content_picture(fresh); now != *s_content)
            faults.push_back("the imported machine is not the one the backup was made from:\n" + describe(now) +
                             "made from:\n" + describe(*s_content));
        return faults;
    }

    // The data directory as prepared, and no backup or one whole one beside nothing else.
    static std::vector<std::string> check(const fs::path& root, bool& complete)
    {
        std::vector<std::string> faults;
        const DataPicture now = data_picture(root);
        if (now != *s_data)
            faults.push_back("the data directory changed:\n" + differences(now, *s_data));
        const auto backups = backups_left(root, faults);
        complete = !backups.empty();
        for (const auto& backup : backups)
            for (auto& fault : import_faults(backup, root / "fresh"))
                faults.push_back(std::move(fault));
        return faults;
    }

    static inline TempDir* s_dirs = nullptr;
    static inline DataPicture* s_data = nullptr;
    static inline StoredPicture* s_content = nullptr;
};

// The comparisons can fail: an export left alone, the program started again, makes one
// backup that gives the machine back whole, and the data directory stays as it was.
TEST_F(ExportKill, AnExportLeftAloneMakesOneBackupThatGivesTheMachineBack)
{
    EXPECT_TRUE(fs::is_symlink(folder_of(prepared(), "linked.test") / "privkey.pem"));
    EXPECT_TRUE(fs::exists(folder_of(prepared(), "stage.test@staging") / "cert.pfx"));
    EXPECT_EQ(s_content->folders.at("prod.test").size(), 4u);
    EXPECT_EQ(s_content->rows.size(), 4u);
    const fs::path root = s_dirs->path() / "alone";
    copy_state(prepared(), root);
    {
        auto driver = start(root);
        auto answer = driver->call("export_backup_package", {{"password", k_pass}}, std::chrono::seconds(120));
        ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
        ASSERT_EQ(driver->finish().status, 0);
    }
    // What a killed export leaves before its backup is whole, which the next start sweeps.
    write_file(root / "Downloads" / ("Ombri-backup-20261216-200000." + std::string(k_backup_extension) + ".tmp"),
               "half");
    fs::create_directories(root / "tmp" / "ombri-backup-Ab12Cd");
    write_file(root / "tmp" / "ombri-backup-Ab12Cd" / "ombri-backup-1.db", "snapshot");
    ASSERT_EQ(start(root)->finish().status, 0);
    bool complete = false;
    for (const auto& fault : check(root, complete))
        ADD_FAILURE() << fault;
    EXPECT_TRUE(complete);

    // A changed folder or row is seen by both comparisons.
    write_file(folder_of(root, "both.test@staging") / "notes.txt", "new\n");
    EXPECT_NE(data_picture(root), *s_data);
    EXPECT_NE(content_picture(root), *s_content);
}

// The two moments a spread kill seldom meets: the backup written whole under its temporary
// name, which the next start sweeps, and under its final name before the answer.
TEST_F(ExportKill, KilledAtEachStepOfTheWrite)
{
    struct Case {
        std::string step;
        bool complete;  // a whole backup is in the downloads folder after the next start
    };
    const Case cases[] = {{"temp_written", false}, {"moved", true}};
    KillHarness harness(prepared(), [](const fs::path& root) { return start(root); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        auto self_ending = [&](const fs::path& root) {
            return start_machine_driver(root, {"OMBRI_DRIVER_EXPORT_KILL_AT=" + c.step});
        };
        bool complete = !c.complete;
        auto faults = harness.run_self_ending(export_operation(), c.step, self_ending,
                                              [&](const fs::path& root, const fs::path&) { return check(root, complete); });
        for (const auto& fault : faults)
            ADD_FAILURE() << fault;
        EXPECT_EQ(complete, c.complete);
    }
}

TEST_F(ExportKill, KilledAtSpreadMoments)
{
    KillHarness harness(prepared(), [](const fs::path& root) { return start(root); });
    // From the command to half its time after the answer (its longest of three, as one run takes
    // longer than another), so that the last kills find it done.
    std::chrono::microseconds alone{0};
    for (int i = 0; i < 3; ++i)
        alone = std::max(alone, harness.time_operation(export_operation()));
    const auto whole = alone * 3 / 2;
    const int runs = kill_run_count(8);
    int complete = 0;
    for (int i = 0; i < runs; ++i) {
        const auto delay = std::chrono::microseconds(whole.count() * (2 * i + 1) / (2 * runs));
        auto faults = harness.run_once(export_operation(), delay, [&](const fs::path& root, const fs::path&) {
            bool whole_backup = false;
            auto found = check(root, whole_backup);
            complete += whole_backup ? 1 : 0;
            return found;
        });
        for (const auto& fault : faults)
            ADD_FAILURE() << fault;
    }
    std::printf("%d of %d killed exports had left a whole backup (export alone: %lld us)\n", complete, runs,
                static_cast<long long>(alone.count()));
}

}  // namespace
}  // namespace ombri::test
