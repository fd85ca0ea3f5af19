// Where an import's files land, as users' folders are: certificate folders on another file
// system behind a link, a put-back that the disk refuses, a folder whose files belong to
// another certificate than the restored rows', a cert.pfx beside a chain it does not hold, the
// modes and groups of the files replaced, files the user linked elsewhere and sub-folders of the
// user's under a name of the backup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup/import.hpp"
#include "backup/restore_journal.hpp"
#include "cert/files.hpp"
#include "backup_fixture.hpp"
#include "commands/certificates.hpp"
#include "commands/deploy.hpp"
#include "commands/issue_fixture.hpp"
#include "commands/providers.hpp"
#include "commands/renewal.hpp"
#include "lib/startup_recovery.hpp"
#include "support/fake_desktop_shell.hpp"
#include "common/base64.hpp"
#include "support/file_access.hpp"
#include "support/test_pki.hpp"
#include "support/cert_files.hpp"

namespace ombri::test {
namespace {

constexpr const char* k_pass = "correct horse";

// A directory on another file system than the test's temporary folder: in /dev/shm when that is
// one, else on a tmpfs mounted for the test (as root); none where neither can be had.
class OtherFileSystem {
public:
    OtherFileSystem()
    {
        struct stat here {};
        struct stat shm {};
        if (::stat(m_local.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
            ::access("/dev/shm", W_OK) == 0) {
            std::string pattern = "/dev/shm/ombri-other-XXXXXX";
            if (::mkdtemp(pattern.data())) {
                m_path = pattern;
                return;
            }
        }
        const fs::path mount_point = m_local / "mnt";
        fs::create_directories(mount_point);
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64m") == 0) {
            m_mounted = true;
            m_path = mount_point;
        }
    }
    ~OtherFileSystem()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        if (m_mounted) {
            ::umount2(m_path.c_str(), MNT_DETACH);
        } else {
            fs::remove_all(m_path, ignored);
        }
    }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;

    bool available() const { return !m_path.empty(); }
    const fs::path& path() const { return m_path; }

private:
    TempDir m_local;
    fs::path m_path;
    bool m_mounted = false;
};

// Every file under `dir`, through links, with its content; links to folders marked.
std::map<std::string, std::string> files_under(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            files[rel + " ->"] = fs::read_symlink(it->path()).string();
        if (it->is_regular_file())
            files[rel] = read_file(it->path());
    }
    return files;
}

// The backup's machine: one production certificate with its files, one row without any.
BackupPayload source_payload(Machine& a)
{
    a.add_cert("shop.test", "production");
    a.add_cert("nofiles.test", "production");
    BackupPayload p = payload_of(a);
    p.secrets.clear();
    return p;
}

// The payload with other files in its first bundle, shop.test's.
BackupPayload with_files(BackupPayload p, std::vector<CertFile> files)
{
    p.certs[0].files = std::move(files);
    return p;
}

Bytes sealed(const BackupPayload& p)
{
    const std::string text = serialize_backup_payload(p);
    auto file = seal_backup(k_pass, Bytes(text.begin(), text.end()), 1);
    EXPECT_TRUE(file.has_value());
    return file ? *file : Bytes{};
}

RestoreFault fail_at_move(int nth, std::function<void()> before_failing = {})
{
    auto count = std::make_shared<int>(0);
    return [=](RestoreStep step) -> Result<void> {
        if (step != RestoreStep::file_moved || ++*count != nth)
            return {};
        if (before_failing)
            before_failing();
        return unexpected(BackendError(ErrorCode::Internal, "injected"));
    };
}

// A certificate folder linked to where another certificate's folder is would have the import
// put one backup certificate's files over the other's: the import is refused before anything
// changes, with a text that names both folders.
TEST(RestorePlaces, AFolderLinkedToAnotherCertificatesIsRefusedBeforeAnythingChanges)
{
    struct Case {
        const char* what;
        // Links under the data directory, each to its target there.
        std::vector<std::pair<const char*, const char*>> links;
    };
    const Case cases[] = {
        {"a link to another certificate's folder", {{"certs/shop.test", "certs/old.test"}}},
        {"two links to one folder outside", {{"certs/old.test", "www"}, {"certs/shop.test", "www"}}},
        {"a staging folder linked to the production one", {{"certs/shop.test@staging", "certs/shop.test"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine a;
        const BackupPayload payload = source_payload(a);
        Machine b;
        b.add_cert("old.test", "production");
        for (const auto& [link, target] : c.links) {
            fs::create_directories(b.data_dir() / target);
            fs::create_directories((b.data_dir() / link).parent_path());
            fs::create_directory_symlink(b.data_dir() / target, b.data_dir() / link);
        }
        b.put_file("old.test", "production", "fullchain.pem", "OLD");
        const fs::path certs = b.state->certs_dir();
        const auto before = files_under(certs);
        const std::string rows_before = b.table_rows("certificates");
        auto refused = import_backup(*b.state, k_pass, sealed(payload), b.temp);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::Backup);
        EXPECT_EQ(refused.error().message(), "证书目录是无法安全更新的链接");
        const std::string detail = refused.error().detail().value_or("");
        EXPECT_NE(detail.find((certs / "shop.test").string()), std::string::npos) << detail;
        EXPECT_EQ(files_under(certs), before);
        EXPECT_EQ(b.table_rows("certificates"), rows_before);
        EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
        EXPECT_TRUE(b.safety_dirs().empty());
    }
}

// A certificate folder the import writes into replaced by a link to another certificate's folder
// while the import runs, at each of its steps after the folder's check (the folder there before
// the import, or made by it): nothing of the import reaches the other folder, which keeps every
// file (in the safety copy once the import counts, as a replaced certificate's folder always
// goes), and an import that had not counted yet fails with the rows as they were.
TEST(RestorePlaces, AFolderReplacedByALinkWhileTheImportRunsLeavesTheOtherFolderAsItWas)
{
    for (bool existing : {true, false}) {
        Machine a;
        const BackupPayload payload = source_payload(a);
        // One import on a fresh machine, its folder swapped for the link at the `swap_at`-th step.
        const auto run = [&](std::optional<std::size_t> swap_at) {
            Machine b;
            b.add_cert("old.test", "production");
            b.put_file("old.test", "production", "fullchain.pem", "OLD");
            b.put_file("old.test", "production", "privkey.pem", "OLD KEY");
            if (existing)
                b.put_file("shop.test", "production", "fullchain.pem", "LOCAL CHAIN");
            const fs::path certs = b.state->certs_dir();
            const auto other_before = files_under(certs / "old.test");
            const std::string rows_before = b.table_rows("certificates");
            auto steps = std::make_shared<std::vector<RestoreStep>>();
            const RestoreFault swap = [&, steps](RestoreStep step) -> Result<void> {
                if (swap_at && steps->size() == *swap_at) {
                    std::error_code ec;
                    fs::rename(certs / "shop.test", certs / "shop.test-moved", ec);
                    fs::create_directory_symlink(certs / "old.test", certs / "shop.test");
                }
                steps->push_back(step);
                return {};
            };
            auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp, swap);
            const bool counted = swap_at && *swap_at < steps->size() && (*steps)[*swap_at] == RestoreStep::committed;
            // Once the import counts, the folder of a certificate it replaced goes whole into the
            // safety copy, as it always does.
            if (imported) {
                const auto copies = b.safety_dirs();
                EXPECT_EQ(copies.size(), 1u);
                if (!copies.empty()) {
                    EXPECT_EQ(files_under(copies.front() / "certs" / "old.test"), other_before);
                }
            } else {
                EXPECT_EQ(files_under(certs / "old.test"), other_before);
            }
            if (swap_at && !counted) {
                EXPECT_FALSE(imported.has_value());
                EXPECT_EQ(b.table_rows("certificates"), rows_before);
                EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
            } else {
                EXPECT_TRUE(imported.has_value()) << imported.error().to_text();
            }
            return *steps;
        };
        const std::vector<RestoreStep> steps = run(std::nullopt);
        ASSERT_GE(steps.size(), 5u);
        for (std::size_t at = 0; at < steps.size(); ++at) {
            SCOPED_TRACE(fmt::format("{}, swapped at step {} ({})", existing ? "folder there" : "folder made",
                                     at, static_cast<int>(steps[at])));
            run(at);
        }
    }
}

// The certificates directory, or the certificate's folder, replaced by a link to an outside
// folder (a web server's, holding a folder and files of the certificate's names) between the
// check of a folder the import writes into and its open: the import is refused with the text that
// says so, nothing reaches the outside folder, and the rows and the certificate's own folder stay
// as they were.
TEST(RestorePlaces, AFolderReplacedBetweenTheCheckAndTheOpenGetsNothingWritten)
{
    Machine a;
    const BackupPayload payload = source_payload(a);
    for (bool whole_directory : {true, false}) {
        SCOPED_TRACE(whole_directory ? "the certificates directory" : "the certificate's folder");
        Machine b;
        b.put_file("shop.test", "production", "fullchain.pem", "LOCAL CHAIN");
        const fs::path certs = b.state->certs_dir();
        const fs::path outside = b.data_dir() / "srv-ssl";
        const fs::path replaced = whole_directory ? certs : certs / "shop.test";
        const fs::path target = whole_directory ? outside : outside / "shop.test";
        const fs::path moved = replaced.string() + "-moved";
        fs::create_directories(outside / "shop.test");
        write_file(outside / "shop.test" / "fullchain.pem", "SERVED CHAIN");
        const auto outside_before = files_under(outside);
        const auto own_before = files_under(certs);
        const std::string rows_before = b.table_rows("certificates");
        bool swapped = false;
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (step != CertStep::folder_checked || std::exchange(swapped, true))
                return;
            fs::rename(replaced, moved);
            fs::create_directory_symlink(target, replaced);
        });
        auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
        set_cert_step_hook(std::move(saved));
        ASSERT_TRUE(swapped);
        fs::remove(replaced);
        fs::rename(moved, replaced);
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().message(), "证书目录是无法安全更新的链接");
        const std::string detail = imported.error().detail().value_or("");
        EXPECT_NE(detail.find("证书目录在检查之后被替换"), std::string::npos) << detail;
        EXPECT_NE(detail.find("导入不会写入那里"), std::string::npos) << detail;
        EXPECT_EQ(files_under(outside), outside_before);
        EXPECT_EQ(files_under(certs), own_before);
        EXPECT_EQ(b.table_rows("certificates"), rows_before);
        EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
    }
}

// With the certificates directory, or one certificate folder, on another file system behind a
// link: an import that fails half-way is put back wholly, one that succeeds writes through the
// link and keeps it, and neither locks the imports after it.
TEST(RestorePlaces, CertificateFoldersOnAnotherFileSystem)
{
    enum class Linked { certs_dir, one_folder };
    for (Linked linked : {Linked::certs_dir, Linked::one_folder}) {
        SCOPED_TRACE(linked == Linked::certs_dir ? "certs/ is a link" : "certs/shop.test is a link");
        OtherFileSystem other;
        if (!other.available())
            GTEST_SKIP() << "no second file system can be had here";
        Machine a;
        const BackupPayload payload = source_payload(a);
        Machine b;
        b.add_cert("old.test", "production");
        b.put_file("old.test", "production", "fullchain.pem", "OLD");
        b.put_file("shop.test", "production", "fullchain.pem", "LOCAL CHAIN");
        b.put_file("shop.test", "production", "notes.txt", "the user's");
        const fs::path certs = b.state->certs_dir();
        const fs::path moved_out = other.path() / "certs";
        if (linked == Linked::certs_dir) {
            fs::copy(certs, moved_out, fs::copy_options::recursive);
            fs::remove_all(certs);
            fs::create_directory_symlink(moved_out, certs);
        } else {
            fs::create_directories(moved_out);
            fs::copy(certs / "shop.test", moved_out / "shop.test", fs::copy_options::recursive);
            fs::remove_all(certs / "shop.test");
            fs::create_directory_symlink(moved_out / "shop.test", certs / "shop.test");
        }
        const auto before = files_under(certs);
        const std::string rows_before = b.table_rows("certificates");

        for (int nth : {1, 2}) {
            SCOPED_TRACE("failing after move " + std::to_string(nth));
            auto failed = import_backup(*b.state, k_pass, sealed(payload), b.temp, fail_at_move(nth));
            ASSERT_FALSE(failed.has_value());
            EXPECT_EQ(failed.error().message(), "injected");
            EXPECT_EQ(files_under(certs), before);
            EXPECT_EQ(b.table_rows("certificates"), rows_before);
            EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
            EXPECT_TRUE(b.safety_dirs().empty());
        }

        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("import " + std::to_string(round));
            auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
            ASSERT_TRUE(imported.has_value()) << imported.error().to_text() << " "
                                              << imported.error().detail().value_or("");
            const fs::path shop = certs / "shop.test";
            EXPECT_TRUE(fs::is_symlink(linked == Linked::certs_dir ? certs : shop));
            EXPECT_EQ(read_file(shop / "fullchain.pem"), "CHAIN1");
            EXPECT_EQ(read_file(shop / "privkey.pem"), "KEY1");
            EXPECT_EQ(read_file(shop / "notes.txt"), "the user's");
            // The folder no restored row owns went into the safety copy, across the file systems.
            EXPECT_FALSE(fs::exists(certs / "old.test"));
            EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
            EXPECT_TRUE(import_files_left(b.data_dir()).empty());
        }
        const auto copies = b.safety_dirs();
        ASSERT_EQ(copies.size(), 2u);
        // The first import's copy holds what it replaced, also behind the folder's link.
        bool old_kept = false;
        bool replaced_kept = false;
        for (const auto& copy : copies) {
            const auto copied = files_under(copy / "certs");
            old_kept = old_kept || (copied.contains("old.test/fullchain.pem") && copied.at("old.test/fullchain.pem") == "OLD");
            replaced_kept = replaced_kept || (copied.contains("shop.test/fullchain.pem") &&
                                              copied.at("shop.test/fullchain.pem") == "LOCAL CHAIN");
        }
        EXPECT_TRUE(old_kept);
        EXPECT_TRUE(replaced_kept);
    }
}

// A put-back that the disk refuses: the error says so and what to do, the next import is refused
// with the same advice while the disk still refuses, and once it no longer does, a start puts
// the earlier state back and an import goes through.
TEST(RestorePlaces, APutBackThatCannotFinishIsToldAndTriedAgain)
{
    Machine a;
    const BackupPayload payload = source_payload(a);
    Machine b;
    b.put_file("shop.test", "production", "fullchain.pem", "LOCAL CHAIN");
    b.put_file("shop.test", "production", "privkey.pem", "LOCAL KEY");
    const std::string before = b.picture();
    Immutable frozen(b.cert_dir("shop.test", "production"));
    if (!frozen.set(true) || !frozen.set(false))
        GTEST_SKIP() << "the file system here keeps no immutable flag, or it may not be set";

    auto failed = import_backup(*b.state, k_pass, sealed(payload), b.temp, fail_at_move(2, [&] { frozen.set(true); }));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), ErrorCode::Backup);
    EXPECT_EQ(failed.error().message(), "导入失败，且未能恢复导入前的全部文件，请按详情处理");
    ASSERT_TRUE(failed.error().detail().has_value());
    const std::string& detail = *failed.error().detail();
    EXPECT_NE(detail.find("injected"), std::string::npos) << detail;
    EXPECT_NE(detail.find("fullchain.pem"), std::string::npos) << detail;
    EXPECT_NE(detail.find("再次导入或重启应用"), std::string::npos) << detail;
    EXPECT_TRUE(fs::exists(restore_journal_path(b.data_dir())));

    auto refused = import_backup(*b.state, k_pass, sealed(payload), b.temp);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "上一次导入未能完成或撤销，请按详情处理后再导入");
    ASSERT_TRUE(refused.error().detail().has_value());
    EXPECT_NE(refused.error().detail()->find("再次导入或重启应用"), std::string::npos) << *refused.error().detail();

    frozen.set(false);
    {
        auto restarted = open_app_state(b.data_dir(), "linux", false, b.protection);
        ASSERT_TRUE(restarted.has_value());
    }
    EXPECT_EQ(b.picture(), before);
    EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
    EXPECT_TRUE(b.safety_dirs().empty());

    auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
    EXPECT_EQ(read_file(b.cert_dir("shop.test", "production") / "fullchain.pem"), "CHAIN1");
}

// An import that failed and whose put-back the disk refused leaves the rows, files and secrets
// partly the backup's: every job start, backup and change of a certificate or provider, and
// every reading of a certificate's files for deployment, is refused with what is in the way
// (nothing changes), and each tries the put-back again, so that once the disk takes it the
// action goes through on the earlier state.
TEST(RestorePlaces, AnImportLeftHalfDoneHoldsEveryChangeOffUntilItIsPutBack)
{
    struct Env {
        Machine& machine;
        std::int64_t cert_id;
        std::int64_t spare_provider;
        IssueServices services;
        FakeDesktopShell& shell;
    };
    struct Case {
        std::string name;
        std::string then;  // what the refusal says is done once the import is dealt with
        std::function<Result<void>(Env&)> act;
    };
    auto done = [](const auto& result) -> Result<void> {
        if (!result)
            return unexpected(result.error());
        return {};
    };
    const Case cases[] = {
        {"a backup export", "导出",
         [&](Env& e) { return done(export_backup(*e.machine.state, k_pass, e.machine.downloads, e.machine.temp)); }},
        {"a renewal", "申请或续期",
         [&](Env& e) { return done(renew_now(*e.machine.state, e.services, e.cert_id)); }},
        {"a new certificate", "申请或续期",
         [&](Env& e) { return done(start_issue(*e.machine.state, e.services, http_request("fresh.test"))); }},
        {"a renewal check", "申请或续期",
         [&](Env& e) { return done(check_renewals(*e.machine.state, true, e.services, system_now())); }},
        {"a provider save", "删除或保存",
         [&](Env& e) {
             return done(save_provider(*e.machine.state, ProviderInput{std::nullopt, "cloudflare", "cf",
                                                                        json::Json{{"api_token", "t"}}}));
         }},
        {"a provider delete", "删除或保存",
         [&](Env& e) { return done(delete_provider(*e.machine.state, e.spare_provider)); }},
        {"a certificate delete", "删除或保存",
         [&](Env& e) { return delete_certificate(*e.machine.state, e.cert_id); }},
        {"a deployment package", "部署",
         [&](Env& e) { return done(export_deploy_package(*e.machine.state, e.shell, e.cert_id)); }},
    };
    const TestChain chain = make_test_chain(1, TestKeyType::ec_p384, "shop.test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine a;
        const BackupPayload payload = source_payload(a);
        Machine b;
        const std::int64_t id = b.add_cert("shop.test", "production");
        const std::int64_t spare = b.add_provider("spare", "dns_provider:spare");
        b.put_file("shop.test", "production", "fullchain.pem", chain.chain_pem);
        b.put_file("shop.test", "production", "privkey.pem", chain.leaf_key_pem);
        const std::string before = b.picture();
        Immutable frozen(b.cert_dir("shop.test", "production"));
        if (!frozen.set(true) || !frozen.set(false))
            GTEST_SKIP() << "the file system here keeps no immutable flag, or it may not be set";
        FakeDesktopShell shell;
        shell.downloads = b.downloads;
        RecordingSink sink;
        Runtime runtime{1};
        Env env{b, id, spare, IssueServices{sink, runtime, [](IssueJob job) { complete_job(job); }, std::chrono::hours(1)},
                shell};

        auto failed = import_backup(*b.state, k_pass, sealed(payload), b.temp, fail_at_move(2, [&] { frozen.set(true); }));
        ASSERT_FALSE(failed.has_value());
        const std::string half_done = b.picture();
        ASSERT_NE(half_done, before);

        auto refused = c.act(env);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::Backup);
        EXPECT_EQ(refused.error().message(), "上一次导入未能完成或撤销，请按详情处理后再" + c.then);
        EXPECT_NE(refused.error().detail().value_or("").find("再次导入或重启应用"), std::string::npos)
            << refused.error().detail().value_or("");
        EXPECT_EQ(b.picture(), half_done);
        EXPECT_EQ(b.state->jobs()->lock()->size(), 0u);

        frozen.set(false);
        auto acted = c.act(env);
        EXPECT_TRUE(acted.has_value()) << acted.error().to_text() << " " << acted.error().detail().value_or("");
        runtime.wait_idle();
        EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
        EXPECT_TRUE(import_files_left(b.data_dir()).empty());
        EXPECT_TRUE(b.safety_dirs().empty());
    }
}

// After an import a folder's cert.pfx holds the folder's leaf or is absent: one beside a chain of
// the backup goes unless the backup brings its own, and one of the backup comes only with its
// chain. A failed import puts the earlier one back.
TEST(RestorePlaces, ACertPfxStaysOnlyBesideItsChain)
{
    struct Case {
        std::string name;
        std::vector<CertFile> files;
        std::optional<std::string> pfx;  // after the import
    };
    const Case cases[] = {
        {"a chain without cert.pfx",
         {CertFile{"fullchain.pem", base64_encode("CHAIN1")}, CertFile{"privkey.pem", base64_encode("KEY1")}},
         std::nullopt},
        {"a chain with its cert.pfx",
         {CertFile{"fullchain.pem", base64_encode("CHAIN1")}, CertFile{"cert.pfx", base64_encode("PFX1")}},
         "PFX1"},
        {"a cert.pfx without its chain", {CertFile{"cert.pfx", base64_encode("PFX1")}}, std::nullopt},
    };
    Machine a;
    const BackupPayload good = source_payload(a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BackupPayload payload = with_files(good, c.files);
        Machine b;
        b.put_file("shop.test", "production", "fullchain.pem", "OLD CHAIN");
        b.put_file("shop.test", "production", "cert.pfx", "OLD PFX");
        const fs::path pfx = b.cert_dir("shop.test", "production") / "cert.pfx";
        const std::string before = b.picture();

        auto failed = import_backup(*b.state, k_pass, sealed(payload), b.temp, fail_at_move(2));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(b.picture(), before);

        auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
        ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
        EXPECT_EQ(fs::exists(pfx) ? std::optional(read_file(pfx)) : std::nullopt, c.pfx);
        EXPECT_EQ(read_file(fs::path(imported->safety_dir) / "certs" / "shop.test" / "cert.pfx"), "OLD PFX");
        EXPECT_TRUE(import_files_left(b.data_dir()).empty());
    }
}

// A restored row without files in the backup keeps the files of its folder only when they are
// its own certificate's (the leaf ends when the row says, the key is the leaf's); other files of
// the certificate go into the safety copy, and the row counts as missing its files. The user's
// own files in the folder stay.
TEST(RestorePlaces, ARowWithoutFilesKeepsOnlyItsOwnLeaf)
{
    const TestChain mine = make_test_chain(2, TestKeyType::ec_p384, "nofiles.test");
    const TestChain other = make_test_chain(1, TestKeyType::ec_p384, "nofiles.test");
    const std::string leaf_end = leaf_expiry(mine.chain_pem);
    struct Case {
        std::string name;
        std::string row_expiry;
        std::string key;
        bool kept;
    };
    const Case cases[] = {
        {"its own leaf and key", leaf_end, mine.leaf_key_pem, true},
        {"a leaf that ends at another time", "2026-12-30T00:00:00+00:00", mine.leaf_key_pem, false},
        {"its leaf beside another key", leaf_end, other.leaf_key_pem, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine a;
        BackupPayload payload = source_payload(a);
        a.sql("UPDATE certificates SET expires_at='" + c.row_expiry + "' WHERE domain='nofiles.test';");
        const fs::path snapshot = a.temp / "snapshot.db";
        ASSERT_TRUE(snapshot_database(*a.state->db(), snapshot).has_value());
        payload.db = base64_encode(read_file(snapshot));

        Machine b;
        b.put_file("nofiles.test", "production", "fullchain.pem", mine.chain_pem);
        b.put_file("nofiles.test", "production", "privkey.pem", c.key);
        b.put_file("nofiles.test", "production", "cert.pfx", "A PFX");
        b.put_file("nofiles.test", "production", "notes.txt", "the user's");
        const fs::path dir = b.cert_dir("nofiles.test", "production");

        auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
        ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
        EXPECT_EQ(imported->missing_files, 1u);
        EXPECT_EQ(read_file(dir / "notes.txt"), "the user's");
        for (const char* name : {"fullchain.pem", "privkey.pem", "cert.pfx"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(fs::exists(dir / name), c.kept);
            EXPECT_TRUE(fs::exists(fs::path(imported->safety_dir) / "certs" / "nofiles.test" / name));
        }
        EXPECT_TRUE(import_files_left(b.data_dir()).empty());
    }
}

// A file of the backup over one that is there takes its mode, owner, group and access list (a key
// or cert.pfx never with others' bits), so that a web server's group or user keeps reading the
// key; a new one is readable by the user alone unless it is one of the program's public files,
// since the backup carries no modes and a file of the user's may be a key.
TEST(RestorePlaces, AFileTakesTheAccessOfTheOneItReplaces)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const unsigned public_new = 0644 & ~mask;
    struct Case {
        std::string domain;
        std::string name;
        std::optional<unsigned> before;  // none: not there before the import
        unsigned after;
        bool access_list = false;  // a named user may read it before the import
    };
    const Case cases[] = {
        {"shop.test", "privkey.pem", 0640, 0640, true},
        {"shop.test", "cert.pfx", 0644, 0640},
        {"shop.test", "fullchain.pem", 0640, 0640},
        {"shop.test", "notes.txt", 0664, 0664},
        {"shop.test", "server.key", 0600, 0600},
        {"shop.test", "证书说明.txt", std::nullopt, public_new},
        {"nofiles.test", "fullchain.pem", std::nullopt, public_new},
        {"nofiles.test", "privkey.pem", std::nullopt, 0600},
        {"nofiles.test", "server.key", std::nullopt, 0600},
    };
    Machine a;
    BackupPayload payload = source_payload(a);
    payload.certs = {CertBundle{"shop.test", {}}, CertBundle{"nofiles.test", {}}};
    Machine b;
    std::map<fs::path, Ownership> expected;
    for (const auto& c : cases) {
        payload.certs[c.domain == "shop.test" ? 0 : 1].files.push_back(CertFile{c.name, base64_encode("NEW " + c.name)});
        const fs::path path = b.cert_dir(c.domain, "production") / fs::u8path(c.name);
        if (!c.before) {
            expected[path] = {c.after, ::geteuid(), ::getegid(), std::nullopt};
            continue;
        }
        b.put_file(c.domain, "production", c.name, "OLD");
        // Another owner and group where the test may give them (as root), else the file's own.
        if (::chown(path.c_str(), 4343, 4242) != 0)
            (void)::chown(path.c_str(), static_cast<uid_t>(-1), 4242);
        ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
        if (c.access_list)
            (void)give_access_list(path, access_list_reading_for(4344));
        expected[path] = ownership_of(path);
        expected[path].mode = c.after;
    }

    auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + "/" + c.name);
        const fs::path path = b.cert_dir(c.domain, "production") / fs::u8path(c.name);
        EXPECT_EQ(read_file(path), "NEW " + c.name);
        const Ownership now = ownership_of(path);
        EXPECT_EQ(now.mode, expected[path].mode) << std::oct << now.mode;
        EXPECT_EQ(now.owner, expected[path].owner);
        EXPECT_EQ(now.group, expected[path].group);
        EXPECT_EQ(now.access_list, expected[path].access_list);
    }
}

// A file of the folder that the user made a symbolic link (to where a web server reads) is
// written where the link leads and the link stays, as a renewal does it, when only the program's
// user controls the link, its file and that file's folder; any other such link refuses the import
// before anything changes. A linked file that the import takes away (a cert.pfx beside a chain of
// the backup without one) goes as the link, and what it led to stays. A failed import puts the
// link and its file back.
TEST(RestorePlaces, AFileTheUserLinkedIsWrittenWhereTheLinkLeads)
{
    enum class Leads { to_a_file, to_nothing, to_a_folder };
    struct Case {
        std::string name;
        mode_t keys_mode;  // of the folder the link leads into
        Leads leads;
        bool followed;  // the key is written where the link leads; else the import is refused
    };
    const Case cases[] = {
        {"into a folder of the user's alone", 0700, Leads::to_a_file, true},
        {"into a folder its group may write", 0770, Leads::to_a_file, false},
        {"into a folder everyone may write", 0777, Leads::to_a_file, false},
        {"to nothing", 0700, Leads::to_nothing, false},
        {"to a folder", 0700, Leads::to_a_folder, false},
    };
    Machine a;
    // A key for shop.test and a chain without cert.pfx.
    const BackupPayload payload = source_payload(a);
    for (const auto& c : cases) {
        for (const std::string name : {"privkey.pem", "cert.pfx"}) {
            SCOPED_TRACE(c.name + ": " + name);
            Machine b;
            const fs::path keys = b.root / "keys";
            fs::create_directories(keys);
            ASSERT_EQ(::chmod(keys.c_str(), c.keys_mode), 0);
            const fs::path kept = keys / "shop";
            if (c.leads == Leads::to_a_file) {
                write_file(kept, "OLD");
                ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
            } else if (c.leads == Leads::to_a_folder) {
                fs::create_directories(kept);
            }
            b.put_file("shop.test", "production", "fullchain.pem", "OLD CHAIN");
            const fs::path dir = b.cert_dir("shop.test", "production");
            const fs::path link = dir / name;
            fs::create_symlink(kept, link);
            const auto keys_before = files_under(keys);

            auto failed = import_backup(*b.state, k_pass, sealed(payload), b.temp, fail_at_move(2));
            ASSERT_FALSE(failed.has_value());
            EXPECT_EQ(fs::read_symlink(link), kept);
            EXPECT_EQ(files_under(keys), keys_before);
            EXPECT_EQ(read_file(dir / "fullchain.pem"), "OLD CHAIN");
            EXPECT_TRUE(b.safety_dirs().empty());

            auto imported = import_backup(*b.state, k_pass, sealed(payload), b.temp);
            EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
            EXPECT_TRUE(import_files_left(b.data_dir()).empty());
            if (name == "cert.pfx") {
                ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
                EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
                EXPECT_EQ(files_under(keys), keys_before);
                if (c.leads == Leads::to_a_file) {
                    EXPECT_EQ(read_file(fs::path(imported->safety_dir) / "certs" / "shop.test" / name), "OLD");
                }
                continue;
            }
            EXPECT_EQ(fs::read_symlink(link), kept);
            if (c.followed) {
                ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
                EXPECT_EQ(read_file(kept), "KEY1");
                EXPECT_EQ(ownership_of(kept).mode, 0640u);
                EXPECT_EQ(read_file(fs::path(imported->safety_dir) / "certs" / "shop.test" / name), "OLD");
                EXPECT_EQ(read_file(dir / "fullchain.pem"), "CHAIN1");
                EXPECT_EQ(entries_of(keys), std::vector<std::string>{"shop"}) << "left beside the linked file";
                continue;
            }
            ASSERT_FALSE(imported.has_value());
            EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
            EXPECT_EQ(imported.error().message(), "证书文件是无法安全更新的链接");
            EXPECT_NE(imported.error().detail().value_or("").find(link.string()), std::string::npos);
            EXPECT_EQ(files_under(keys), keys_before);
            EXPECT_EQ(read_file(dir / "fullchain.pem"), "OLD CHAIN");
            EXPECT_TRUE(b.safety_dirs().empty());
            EXPECT_EQ(b.certs().size(), 0u) << "the rows changed";
        }
    }
}

// A name of the backup that is a folder of the user's in the certificate folder (or a name the
// import would take away) refuses the import before anything changes: the folder and its files
// stay, and nothing is left that would hold up a later import.
TEST(RestorePlaces, ANameThatIsAFolderHereRefusesTheImport)
{
    struct Case {
        std::string folder;  // the sub-folder of shop.test that is there
        std::vector<CertFile> files;
    };
    const Case cases[] = {
        {"notes", {CertFile{"fullchain.pem", base64_encode("CHAIN1")}, CertFile{"notes", base64_encode("N")}}},
        {"fullchain.pem", {CertFile{"fullchain.pem", base64_encode("CHAIN1")}}},
        {"cert.pfx", {CertFile{"fullchain.pem", base64_encode("CHAIN1")}}},
    };
    Machine a;
    const BackupPayload good = source_payload(a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Machine b;
        b.put_file("shop.test", "production", "privkey.pem", "OLD KEY");
        const fs::path sub = b.cert_dir("shop.test", "production") / c.folder;
        fs::create_directories(sub);
        write_file(sub / "mine.txt", "the user's");
        const std::string before = b.picture();

        auto imported = import_backup(*b.state, k_pass, sealed(with_files(good, c.files)), b.temp);
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
        EXPECT_EQ(imported.error().detail().value_or(""), sub.string());
        EXPECT_EQ(b.picture(), before);
        EXPECT_TRUE(b.safety_dirs().empty());
        EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
    }
}

}  // namespace
}  // namespace ombri::test
