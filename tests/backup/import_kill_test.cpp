// An import killed through the headless driver, at moments spread over its run and at each named
// step of the restore (right after the vault is rewritten among them): the next start leaves the
// rows, their files and the vault wholly as they were before the import or wholly as the backup
// has them (no cert.pfx beside a chain it does not hold among them, a key behind the user's link
// written where the link leads and the link kept, the user's files of names too long for the
// import's marks after them among the files, a file of a name the import leaves out untouched),
// and nothing of the import's own (journal, staged or replaced files, snapshot, a safety copy of
// an import that did not happen). A name of the backup not in its normal form comes in it.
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
#include "backup/export.hpp"
#include "backup/payload.hpp"
#include "backup/restore_journal.hpp"
#include "backup_fixture.hpp"
#include "cert/files.hpp"
#include "commands/certificates.hpp"
#include "commands/issue_fixture.hpp"
#include "common/base64.hpp"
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
constexpr const char* k_account = "acme_account:production:ops@kill.test";

// The vault names the two states are told apart by, with the other secrets of the machine.
const std::vector<std::string> k_secret_names = {k_account, "dns_provider:old", "dns_provider:new", "mine"};

// A machine in `root` (data/, config/, tmp/): a provider, its token, the ACME account's key, a
// setting and a row with real certificate files (chain, key, cert.pfx) for each domain.
void fill_machine(const fs::path& root, const std::vector<std::string>& domains, const std::string& tag)
{
    fs::create_directories(root / "tmp");
    auto made = open_app_state(root / "data", "linux", false, protection_of(root));
    ASSERT_TRUE(made.has_value());
    AppState& state = **made;
    ASSERT_TRUE(state.secrets()->set_secret("dns_provider:" + tag, "token " + tag).has_value());
    ASSERT_TRUE(state.secrets()->set_secret(k_account, "account key " + tag).has_value());
    auto db = state.db()->lock();
    ASSERT_TRUE(insert_provider_record(*db, ProviderKind::Cloudflare, "cf " + tag, R"({"zone_id":"z"})",
                                       "dns_provider:" + tag)
                    .has_value());
    ASSERT_TRUE(put_setting_value(*db, "http01_port", tag == "new" ? "8082" : "8081").has_value());
    const std::string password(k_pfx_password);
    for (const auto& domain : domains) {
        const TestChain chain = make_test_chain(2, TestKeyType::ec_p384, domain);
        auto paths = test::place_cert_files(state.certs_dir(), domain, AcmeDirectory::production, chain.chain_pem,
                                            chain.leaf_key_pem, password);
        ASSERT_TRUE(paths.has_value());
        CertificateRecord row;
        row.domain = domain;
        row.alt_names = {domain};
        row.challenge_type = "http01";
        row.directory = "production";
        row.cert_chain_path = paths->chain.string();
        row.private_key_path = paths->key.string();
        row.issuer = tag;  // tells the two states' rows apart
        row.issued_at = "2026-10-01T00:00:00+00:00";
        row.expires_at = leaf_expiry(chain.chain_pem);
        row.contact_email = "ops@kill.test";
        ASSERT_TRUE(insert_certificate_record(*db, row).has_value());
    }
}

// The name of a file of both.test that an earlier release's backup carries and the import leaves
// out: the machine's own file of that name stays as it is, whatever moment the kill falls on.
constexpr const char* k_left_out_name = "notes:1.txt";

// The backup of a machine, sealed again with few iterations so that the restore, not the key
// derivation, fills most of the import's time.
std::string backup_of(const fs::path& root)
{
    auto made = open_app_state(root / "data", "linux", false, protection_of(root));
    EXPECT_TRUE(made.has_value());
    auto written = export_backup(**made, k_pass, root / "Downloads", root / "tmp");
    EXPECT_TRUE(written.has_value()) << written.error().to_text();
    const std::string text = read_file(*written);
    const Bytes file(text.begin(), text.end());
    const BackupHeader header = read_backup_header(file);
    auto key = derive_backup_key(k_pass, header.salt, header.iterations);
    EXPECT_TRUE(key.has_value());
    auto plain = open_backup(file, *key);
    EXPECT_TRUE(plain.has_value());
    // A file of the user's that an earlier release packed under a name the import leaves out.
    auto payload = deserialize_backup_payload(plain->view());
    EXPECT_TRUE(payload.has_value());
    for (auto& bundle : payload->certs) {
        if (bundle.domain == "both.test")
            bundle.files.push_back(CertFile{k_left_out_name, base64_encode("FROM AN EARLIER RELEASE")});
    }
    const std::string text_with = serialize_backup_payload(*payload);
    auto sealed = seal_backup(k_pass, Bytes(text_with.begin(), text_with.end()), 2'000);
    EXPECT_TRUE(sealed.has_value());
    return base64_encode(*sealed);
}

constexpr const char* k_unnormal_name = "NEW12.Test";
constexpr const char* k_normal_name = "new12.test";

// The links of both.test's key and cert.pfx, relative so that they lead into each copy of the
// machine.
constexpr const char* k_key_link = "../../../keys/both.test.pem";
constexpr const char* k_pfx_link = "../../../keys/both.test.pfx";

fs::path linked_key(const fs::path& root)
{
    return root / "data" / "certs" / "both.test" / "privkey.pem";
}

fs::path linked_pfx(const fs::path& root)
{
    return root / "data" / "certs" / "both.test" / "cert.pfx";
}

// Files of the user's with names too long for the import's marks after them: one in both.test on
// both machines (kept aside while the import runs), one in a folder only the backup has.
std::string long_user_name()
{
    std::string name = "a";
    for (int i = 0; i < 83; ++i)
        name += "证";
    return name + ".txt";
}

fs::path kept_long_file(const fs::path& root)
{
    return root / "data" / "certs" / "both.test" / long_user_name();
}

fs::path new_long_file(const fs::path& root)
{
    return root / "data" / "certs" / "new1.test" / std::string(250, 'n');
}

// The machine's stored state, and the safety copies an import makes of it.
struct Picture {
    StoredPicture stored;
    std::vector<std::string> safety_dirs;
};

Picture picture_of(const fs::path& root)
{
    Picture picture{stored_picture(root, k_secret_names), {}};
    for (const auto& entry : fs::directory_iterator(root / "data"))
        if (entry.path().filename().string().starts_with("pre-import-"))
            picture.safety_dirs.push_back(entry.path().filename().string());
    return picture;
}

class ImportKill : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dirs = new TempDir;
        const fs::path source = s_dirs->path() / "source";
        std::vector<std::string> domains = {"both.test"};
        for (int i = 1; i <= 11; ++i)
            domains.push_back(fmt::format("new{}.test", i));
        // A name not in its normal form (another program's row): imported in it, into its folder.
        domains.push_back(k_unnormal_name);
        fill_machine(source, domains, "new");
        // A folder of the backup without cert.pfx: the import takes away the one of the
        // machine's earlier certificate, which would hold another leaf than the new chain.
        fs::remove(source / "data" / "certs" / "both.test" / "cert.pfx");
        write_file(kept_long_file(source), "NEW USER FILE");
        write_file(new_long_file(source), "NEW USER FILE");
        s_backup = new std::string(backup_of(source));

        const fs::path prepared = s_dirs->path() / "prepared";
        fill_machine(prepared, {"both.test", "keep.test", "gone.test"}, "old");
        // The key of both.test lives where a web server reads it, behind a link of the user's that
        // the import writes through and keeps.
        fs::create_directories(prepared / "keys");
        fs::permissions(prepared / "keys", fs::perms::owner_all);
        fs::rename(linked_key(prepared), prepared / "keys" / "both.test.pem");
        fs::create_symlink(k_key_link, linked_key(prepared));
        // Its cert.pfx too, which the import takes away as the link, leaving the file it led to.
        fs::rename(linked_pfx(prepared), prepared / "keys" / "both.test.pfx");
        fs::create_symlink(k_pfx_link, linked_pfx(prepared));
        write_file(kept_long_file(prepared), "OLD USER FILE");
        write_file(prepared / "data" / "certs" / "both.test" / k_left_out_name, "THE MACHINE'S OWN");
        {
            SecretStore vault(prepared / "data" / "secrets.bin", protection_of(prepared));
            ASSERT_TRUE(vault.set_secret("mine", "stays").has_value());
        }
        // The whole state once imported without a kill: what "wholly new" means.
        const fs::path imported = s_dirs->path() / "imported";
        copy_state(prepared, imported);
        {
            auto driver = start(imported);
            auto answer = driver->call("import_backup_package", {{"password", k_pass}, {"data", *s_backup}},
                                       std::chrono::seconds(300));
            ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
            driver->finish();
        }
        s_old = new Picture(picture_of(prepared));
        s_new = new Picture(picture_of(imported));
    }

    static void TearDownTestSuite()
    {
        delete s_old;
        delete s_new;
        delete s_backup;
        delete s_dirs;
    }

    static std::unique_ptr<DriverProcess> start(const fs::path& root, const std::vector<std::string>& extra = {})
    {
        return start_machine_driver(root, extra);
    }

    static KillOperation import_operation()
    {
        return KillOperation{
            "import",
            [](DriverProcess& driver) {
                driver.send("import_backup_package", {{"password", k_pass}, {"data", *s_backup}});
            },
            [](DriverProcess& driver) { driver.wait_event("certs://changed", std::chrono::seconds(300)); },
        };
    }

    // Wholly the state before the import or wholly the imported one, each certificate whole,
    // and nothing of the import's own left.
    static std::vector<std::string> check(const fs::path& root, const fs::path& before)
    {
        std::vector<std::string> faults = certificate_state_faults(root / "data", before / "data");
        const Picture now = picture_of(root);
        const bool old = now.stored == s_old->stored;
        const bool fresh = now.stored == s_new->stored;
        if (!old && !fresh)
            faults.push_back("neither the old nor the new state:\n" + describe(now.stored) + "old:\n" +
                             describe(s_old->stored) + "new:\n" + describe(s_new->stored));
        if (old && !now.safety_dirs.empty())
            faults.push_back("the safety copy of an import that did not happen stayed: " + now.safety_dirs.front());
        if (fresh && now.safety_dirs.size() != 1)
            faults.push_back(fmt::format("{} safety copies after the import", now.safety_dirs.size()));
        if (fs::exists(restore_journal_path(root / "data")))
            faults.push_back("left behind: the import's journal");
        for (const auto& left : import_files_left(root / "data"))
            faults.push_back("left behind: " + left);
        for (const auto& left : import_files_left(root / "keys"))
            faults.push_back("left behind where the key's link leads: " + left);
        std::error_code ec;
        if (fs::read_symlink(linked_key(root), ec) != k_key_link)
            faults.push_back("the link of both.test's key is gone");
        if (old && fs::read_symlink(linked_pfx(root), ec) != k_pfx_link)
            faults.push_back("the link of both.test's cert.pfx is not put back");
        if (fresh && fs::exists(fs::symlink_status(linked_pfx(root), ec)))
            faults.push_back("the link of both.test's cert.pfx stayed beside a chain it does not hold");
        const std::string user_file = old ? "OLD USER FILE" : "NEW USER FILE";
        if (read_file(kept_long_file(root)) != user_file)
            faults.push_back("the user's long-named file in both.test is not " + user_file);
        if (read_file(root / "data" / "certs" / "both.test" / k_left_out_name) != "THE MACHINE'S OWN")
            faults.push_back("the file the import leaves out changed");
        if (fresh && read_file(new_long_file(root)) != user_file)
            faults.push_back("the user's long-named file in new1.test is not the backup's");
        if (read_file(root / "keys" / "both.test.pfx") != read_file(before / "keys" / "both.test.pfx"))
            faults.push_back("the file the link of cert.pfx led to changed");
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            faults.push_back("left in the temporary folder: " + entry.path().filename().string());
        return faults;
    }

    static inline TempDir* s_dirs = nullptr;
    static inline std::string* s_backup = nullptr;
    static inline Picture* s_old = nullptr;
    static inline Picture* s_new = nullptr;
};

TEST_F(ImportKill, TheTwoStatesDifferInEveryPart)
{
    EXPECT_NE(s_old->stored.rows, s_new->stored.rows);
    EXPECT_NE(s_old->stored.providers, s_new->stored.providers);
    EXPECT_NE(s_old->stored.settings, s_new->stored.settings);
    EXPECT_NE(s_old->stored.folders.at("both.test"), s_new->stored.folders.at("both.test"));
    EXPECT_EQ(s_new->stored.secrets.at(k_account), "account key new");
    EXPECT_EQ(s_old->stored.secrets.at(k_account), "account key old");
    EXPECT_EQ(s_new->stored.secrets.at("dns_provider:old"), std::nullopt) << "the replaced provider's token stayed";
    EXPECT_EQ(s_new->stored.secrets.at("mine"), "stays");
    EXPECT_EQ(s_new->safety_dirs.size(), 1u);
    EXPECT_TRUE(fs::exists(linked_pfx(s_dirs->path() / "prepared")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked_pfx(s_dirs->path() / "imported"))));
    EXPECT_TRUE(fs::is_symlink(linked_key(s_dirs->path() / "imported")));
    EXPECT_NE(read_file(linked_key(s_dirs->path() / "imported")), read_file(linked_key(s_dirs->path() / "prepared")));
    EXPECT_EQ(read_file(kept_long_file(s_dirs->path() / "prepared")), "OLD USER FILE");
    EXPECT_EQ(read_file(kept_long_file(s_dirs->path() / "imported")), "NEW USER FILE");
    EXPECT_EQ(read_file(new_long_file(s_dirs->path() / "imported")), "NEW USER FILE");
    EXPECT_TRUE(s_new->stored.rows.contains(k_normal_name));
    EXPECT_FALSE(s_new->stored.rows.contains(k_unnormal_name));
    EXPECT_TRUE(fs::is_directory(s_dirs->path() / "imported" / "data" / "certs" / k_normal_name));
    EXPECT_FALSE(fs::exists(s_dirs->path() / "imported" / "data" / "certs" / k_unnormal_name));
}

TEST_F(ImportKill, KilledAtEachStepOfTheRestore)
{
    struct Case {
        std::string step;
        bool counts;  // the import has happened once the driver starts again
    };
    const Case cases[] = {
        {"safety_copied", false},   {"files_staged", false}, {"database_replaced", false},
        {"secrets_written", false}, {"file_moved", false},   {"file_moved:20", false},
        {"committed", true},
    };
    KillHarness harness(s_dirs->path() / "prepared", [](const fs::path& root) { return start(root); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        auto self_ending = [&](const fs::path& root) {
            return start(root, {"OMBRI_DRIVER_RESTORE_KILL_AT=" + c.step});
        };
        bool imported = false;
        auto faults = harness.run_self_ending(import_operation(), c.step, self_ending,
                                              [&](const fs::path& root, const fs::path& before) {
                                                  imported = picture_of(root).stored.rows == s_new->stored.rows;
                                                  return check(root, before);
                                              });
        for (const auto& fault : faults)
            ADD_FAILURE() << fault;
        EXPECT_EQ(imported, c.counts);
    }
}

TEST_F(ImportKill, KilledAtSpreadMoments)
{
    KillHarness harness(s_dirs->path() / "prepared", [](const fs::path& root) { return start(root); });
    int imported = 0;
    int runs = 0;
    auto counted = [&](const fs::path& root, const fs::path& before) {
        ++runs;
        imported += picture_of(root).stored.rows == s_new->stored.rows ? 1 : 0;
        return check(root, before);
    };
    for (const auto& fault : harness.run(import_operation(), kill_run_count(8), counted))
        ADD_FAILURE() << fault;
    std::printf("%d of %d killed imports had happened\n", imported, runs);
}

// An import killed after it changed the vault or moved a file, and a next start whose put-back
// the disk refuses (every certificate folder immutable): a renewal start and an export are
// refused, and the rows stay as they are; once the disk takes the put-back, the next attempt
// makes it and goes through on the state from before the import.
TEST_F(ImportKill, AStartThatCannotPutBackHoldsJobsAndExportsOff)
{
    for (const std::string step : {"secrets_written", "file_moved"}) {
        SCOPED_TRACE(step);
        const fs::path root = s_dirs->path() / ("held-" + step);
        copy_state(s_dirs->path() / "prepared", root);
        {
            auto driver = start(root, {"OMBRI_DRIVER_RESTORE_KILL_AT=" + step});
            ASSERT_TRUE(driver->call("list_certificates").contains("ok"));
            import_operation().begin(*driver);
            ASSERT_NE(driver->finish().status, 0) << "the driver ended normally: the step was never reached";
        }
        ASSERT_TRUE(fs::exists(restore_journal_path(root / "data")));
        std::vector<std::unique_ptr<Immutable>> frozen;
        for (const auto& entry : fs::directory_iterator(root / "data" / "certs")) {
            frozen.push_back(std::make_unique<Immutable>(entry.path()));
            if (!frozen.back()->set(true))
                GTEST_SKIP() << "the file system here keeps no immutable flag, or it may not be set";
        }

        auto made = open_app_state(root / "data", "linux", false, protection_of(root));
        ASSERT_TRUE(made.has_value());
        AppState& state = **made;
        RecordingSink sink;
        Runtime runtime{1};
        const IssueServices services{sink, runtime, [](IssueJob job) { complete_job(job); }, std::chrono::hours(1)};
        std::int64_t keep_id = 0;
        auto rows_now = [&] {
            auto db = state.db()->lock();
            auto rows = list_certificate_records(*db);
            EXPECT_TRUE(rows.has_value());
            std::string text;
            for (const auto& row : rows ? *rows : std::vector<CertificateRecord>{}) {
                keep_id = row.domain == "keep.test" ? row.id : keep_id;
                text += fmt::format("{} {}\n", row.domain, certificate_status_name(row.status));
            }
            return text;
        };
        const std::string rows_before = rows_now();
        ASSERT_NE(keep_id, 0);

        auto exported = export_backup(state, k_pass, root / "Downloads", root / "tmp");
        ASSERT_FALSE(exported.has_value());
        EXPECT_EQ(exported.error().message(), "上一次导入未能完成或撤销，请按详情处理后再导出");
        auto renewal = renew_now(state, services, keep_id);
        ASSERT_FALSE(renewal.has_value());
        EXPECT_EQ(renewal.error().message(), "上一次导入未能完成或撤销，请按详情处理后再申请或续期");
        EXPECT_EQ(rows_now(), rows_before);
        EXPECT_TRUE(fs::exists(restore_journal_path(root / "data")));

        for (auto& dir : frozen)
            dir->set(false);
        auto renewed = renew_now(state, services, keep_id);
        EXPECT_TRUE(renewed.has_value()) << renewed.error().to_text() << " " << renewed.error().detail().value_or("");
        runtime.wait_idle();
        state.jobs()->lock()->clear();
        exported = export_backup(state, k_pass, root / "Downloads", root / "tmp");
        EXPECT_TRUE(exported.has_value()) << exported.error().to_text();
        EXPECT_FALSE(fs::exists(restore_journal_path(root / "data")));
        const Picture now = picture_of(root);
        EXPECT_EQ(now.stored.secrets, s_old->stored.secrets);
        EXPECT_TRUE(import_files_left(root / "data").empty());
    }
}

}  // namespace
}  // namespace ombri::test
