#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/container.hpp"
#include "backup/export.hpp"
#include "backup/import.hpp"
#include "backup/job_gate.hpp"
#include "backup/leftovers.hpp"
#include "backup/payload.hpp"
#include "backup/restore.hpp"
#include "backup/restore_journal.hpp"
#include "backup_fixture.hpp"
#include "commands/certificates.hpp"
#include "commands/issue.hpp"
#include "commands/issue_fixture.hpp"
#include "commands/providers.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {
namespace {

constexpr const char* k_pass = "correct horse";

// The machine a backup is made on: two providers' worth of rows, a production, a staging
// wildcard and a certificate without files, settings and secrets.
void fill_source(Machine& a)
{
    const auto provider = a.add_provider("cf", "dns_provider:aaaa");
    a.add_cert("shop.test", "production", provider, " ops@shop.test ");
    const auto wildcard = a.add_cert("*.shop.test", "staging");
    a.add_cert("nofiles.test", "production");
    a.sql("UPDATE certificates SET status='renewing' WHERE id=" + std::to_string(wildcard) + ";"
          "INSERT INTO notifications (kind, cert_id, level) VALUES ('expiring', 1, '7d');");
    a.set_setting("contact_email", "team@shop.test");
    a.set_setting("http01_port", "8080");
    a.set_setting("auto_renew", "true");
    a.set_setting("run_at_login", "true");
    a.set_setting("updater.etag", "A");
    a.put_file("shop.test", "production", "fullchain.pem", "CHAIN1");
    a.put_file("shop.test", "production", "privkey.pem", "KEY1");
    a.put_file("shop.test", "production", "cert.pfx", std::string("\x00\x01\xff", 3));
    a.put_file("shop.test", "production", "fullchain.pem.tmp", "HALF");
    fs::create_directories(a.cert_dir("shop.test", "production") / "sub");
    write_file(a.cert_dir("shop.test", "production") / "sub" / "x", "nested");
    a.put_file("*.shop.test", "staging", "fullchain.pem", "CHAIN2");
    a.set_secret("dns_provider:aaaa", R"({"api_token":"tok"})");
    a.set_secret("acme_account:production:ops@shop.test", "PEM1");
    a.set_secret("acme_account:staging:team@shop.test", "PEM2");
    a.set_secret("unrelated", "stays home");
}

// The machine a backup is restored on, with a state of its own.
void fill_target(Machine& b)
{
    b.add_cert("old.test", "production");
    b.put_file("old.test", "production", "fullchain.pem", "OLD");
    b.set_setting("run_at_login", "false");
    b.set_setting("updater.etag", "B");
    b.set_setting("b_only", "1");
    b.set_secret("acme_account:production:ops@shop.test", "OLDPEM");
    b.set_secret("b_secret", "mine");
    b.add_provider("old cf", "dns_provider:bbbb");
    b.set_secret("dns_provider:bbbb", R"({"api_token":"old"})");
}

Result<ImportResult> import_file(Machine& b, const fs::path& file, const std::string& pass = k_pass,
                                 const RestoreFault& fault = {})
{
    const Bytes bytes = read_bytes(file);
    return import_backup(*b.state, pass, bytes, b.temp, fault);
}

Bytes seal_fast(const BackupPayload& p, const std::string& pass = k_pass)
{
    const std::string text = serialize_backup_payload(p);
    auto sealed = seal_backup(pass, Bytes(text.begin(), text.end()), 1);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? *sealed : Bytes{};
}

Bytes with_byte_added(Bytes file)
{
    file.push_back(0);
    return file;
}

// Every one of the `count` bytes from `from` on changed.
Bytes with_bytes_altered(Bytes file, std::size_t from, std::size_t count)
{
    for (std::size_t i = from; i < from + count; ++i)
        file[i] ^= 0x5A;
    return file;
}

Bytes cut_to(const Bytes& file, std::size_t size)
{
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
}

bool logged(std::string_view text, std::string_view level = {})
{
    for (const auto& entry : Logger::process().newest(1000))
        if (entry.msg == text && (level.empty() || entry.level == level))
            return true;
    return false;
}

mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(Backup, ExportImportedIntoAnotherDataDirectoryBringsBackRowsFilesAndSecrets)
{
    Machine a;
    fill_source(a);
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    EXPECT_EQ(written->parent_path(), a.downloads);
    EXPECT_EQ(written->filename().string().rfind("Ombri-backup-", 0), 0u);
    EXPECT_EQ(written->extension(), ".ombribak");
    EXPECT_TRUE(entries_of(a.temp).empty()) << "the snapshot stayed behind";
    EXPECT_TRUE(logged("backup: 证书目录不存在，跳过 nofiles.test"));

    Machine b;
    fill_target(b);
    const std::string before = b.picture();
    auto result = import_file(b, *written);
    ASSERT_TRUE(result.has_value()) << result.error().to_text();
    EXPECT_TRUE(entries_of(b.temp).empty()) << "the import database stayed behind";

    EXPECT_EQ(result->cert_count, 3);
    EXPECT_EQ(result->provider_count, 1);
    EXPECT_EQ(result->secret_count, 3u);
    EXPECT_EQ(result->missing_files, 1u);
    EXPECT_EQ(result->source_host, source_host_name());
    EXPECT_EQ(json::dump(to_json(*result)).substr(0, 14), R"({"certCount":3)");

    // Rows, with their ids, pointing at this machine's certificate directories.
    const auto certs = b.certs();
    ASSERT_EQ(certs.size(), 3u);
    std::map<std::string, CertificateRecord> by_domain;
    for (const auto& c : certs)
        by_domain[c.domain] = c;
    ASSERT_EQ(by_domain.count("shop.test"), 1u);
    EXPECT_EQ(by_domain["shop.test"].cert_chain_path, (b.cert_dir("shop.test", "production") / "fullchain.pem").string());
    EXPECT_EQ(by_domain["*.shop.test"].private_key_path,
              (b.state->certs_dir() / "_.shop.test@staging" / "privkey.pem").string());
    EXPECT_EQ(by_domain["*.shop.test"].status, CertificateStatus::Issued) << "a restored renewal is repaired";
    EXPECT_EQ(by_domain["*.shop.test"].last_error, std::string(k_interrupted_renewal_error));
    EXPECT_EQ(b.query("SELECT label || '|' || secret_ref FROM dns_providers"), "cf|dns_provider:aaaa\n");
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM notifications"), "0\n");

    // Settings: the backup's, but never those of this machine; renewal switched off.
    EXPECT_EQ(b.setting("contact_email"), "team@shop.test");
    EXPECT_EQ(b.setting("http01_port"), "8080");
    EXPECT_EQ(b.setting("auto_renew"), "false");
    EXPECT_EQ(b.setting("run_at_login"), "false");
    EXPECT_EQ(b.setting("updater.etag"), "B");
    EXPECT_EQ(b.setting("b_only"), "1");

    // Files, the staging directory under its own name; no ".tmp" file, no sub-directory.
    EXPECT_EQ(read_file(b.cert_dir("shop.test", "production") / "privkey.pem"), "KEY1");
    EXPECT_EQ(read_file(b.cert_dir("shop.test", "production") / "cert.pfx"), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(read_file(b.state->certs_dir() / "_.shop.test@staging" / "fullchain.pem"), "CHAIN2");
    EXPECT_FALSE(fs::exists(b.cert_dir("shop.test", "production") / "fullchain.pem.tmp"));
    EXPECT_FALSE(fs::exists(b.cert_dir("shop.test", "production") / "sub"));
    // A folder no restored row owns goes into the safety copy, keys and all.
    EXPECT_FALSE(fs::exists(b.cert_dir("old.test", "production")));
    struct stat st {};
    ASSERT_EQ(::stat((b.cert_dir("shop.test", "production") / "privkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Secrets: the backup's replace those of the same name; others stay; unnamed ones never left.
    EXPECT_EQ(b.secret("dns_provider:aaaa"), R"({"api_token":"tok"})");
    EXPECT_EQ(b.secret("acme_account:production:ops@shop.test"), "PEM1");
    EXPECT_EQ(b.secret("acme_account:staging:team@shop.test"), "PEM2");
    EXPECT_EQ(b.secret("b_secret"), "mine");
    EXPECT_EQ(b.secret("unrelated"), std::nullopt);
    EXPECT_EQ(b.secret("dns_provider:bbbb"), std::nullopt) << "the replaced provider's token stayed";

    // The safety copy holds the state from before and opens.
    const fs::path safety = result->safety_dir;
    EXPECT_EQ(safety.parent_path(), b.data_dir());
    EXPECT_EQ(safety.filename().string().rfind("pre-import-", 0), 0u);
    auto copy = Database::open(safety / "ssl_cert.db", OpenMode::ReadOnly);
    ASSERT_TRUE(copy.has_value());
    auto domains = copy->prepare("SELECT domain FROM certificates");
    ASSERT_TRUE(domains.has_value());
    EXPECT_EQ(domains->first_text().value(), std::optional<std::string>("old.test"));
    EXPECT_EQ(read_file(safety / "certs" / "old.test" / "fullchain.pem"), "OLD");
    EXPECT_TRUE(fs::is_regular_file(safety / "secrets.bin"));
    ASSERT_EQ(::stat((safety / "ssl_cert.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(b.safety_dirs().size(), 1u);
    EXPECT_FALSE(fs::exists(restore_journal_path(b.data_dir())));
    EXPECT_TRUE(import_files_left(b.data_dir()).empty());
    EXPECT_NE(b.picture(), before);
}

TEST(Backup, TwoExportsAndTwoImportsInOneSecondKeepEveryFile)
{
    Machine a;
    fill_source(a);
    auto first = export_backup(*a.state, k_pass, a.downloads, a.temp);
    auto second = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::exists(*first) && fs::exists(*second));

    // The same moment's names, taken: the next free name is used.
    const fs::path taken = unused_path(a.downloads, "Ombri-backup-20260910-153000", ".ombribak");
    write_file(taken, "x");
    EXPECT_EQ(unused_path(a.downloads, "Ombri-backup-20260910-153000", ".ombribak").filename(),
              "Ombri-backup-20260910-153000-2.ombribak");

    Machine b;
    auto one = import_file(b, *first);
    auto two = import_file(b, *first);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->safety_dir, two->safety_dir);
    EXPECT_EQ(b.safety_dirs().size(), 2u);
}

TEST(Backup, ExportRefusals)
{
    Machine a;
    fill_source(a);

    auto short_phrase = export_backup(*a.state, "1234567", a.downloads, a.temp);
    ASSERT_FALSE(short_phrase.has_value());
    EXPECT_EQ(short_phrase.error().message(), "备份口令至少需要 8 位");
    EXPECT_FALSE(fs::exists(a.downloads));

    // An import under way, or a change of a certificate or provider.
    const std::string busy_text = "正在导入备份或修改证书、DNS 服务商，请等它结束后再导出";
    for (bool importing : {true, false}) {
        SCOPED_TRACE(importing ? "import" : "change");
        std::optional<BackupHold> import;
        std::optional<StateChangeHold> change;
        if (importing)
            import.emplace(*hold_off_jobs(*a.state, "busy", "导入"));
        else
            change.emplace(*hold_off_backups(*a.state));
        auto busy = export_backup(*a.state, k_pass, a.downloads, a.temp);
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().code(), ErrorCode::Backup);
        EXPECT_EQ(busy.error().message(), busy_text);
        EXPECT_EQ(busy.error().detail(), busy_text);
        EXPECT_FALSE(fs::exists(a.downloads));
    }

    // More than the import takes: refused rather than written as a file that cannot come back.
    a.put_file("shop.test", "production", "huge.bin", std::string(50 * 1024 * 1024, 'x'));
    auto huge = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().code(), ErrorCode::Backup);
    EXPECT_EQ(huge.error().message(), "备份内容超过 64 MiB，无法再导入，已停止导出");
    EXPECT_FALSE(fs::exists(a.downloads));
    EXPECT_TRUE(entries_of(a.temp).empty());
}

// A job waiting (as a manual DNS-01 job waits for its records to be made) and renewals putting
// their sets in place while backups are exported: every export goes through, and every backup
// holds the folder as its row has it, the chain with its own key and the row's end of validity.
TEST(Backup, ExportsRunBesideJobsAndHoldEachFolderWithItsRow)
{
    Machine a;
    const std::int64_t id = a.add_cert("shop.test", "production");
    const TestAuthority authority("Export Test CA");
    struct Version {
        std::string chain;
        std::string key;
        std::string expires;
    };
    auto version = [&](int days) {
        Version v;
        v.key = make_test_chain(1, TestKeyType::ec_p384, "shop.test").leaf_key_pem;
        TestCertificate spec{.common_name = "shop.test", .alt_names = {"DNS:shop.test"}};
        spec.not_after = std::chrono::hours(24 * days);
        v.chain = authority.issue(v.key, spec) + authority.certificate_pem();
        v.expires = leaf_expiry(v.chain);
        return v;
    };
    const Version versions[] = {version(90), version(60)};
    auto renew = [&](const Version& v) {
        auto staged = stage_cert_files(a.state->certs_dir(), "shop.test", AcmeDirectory::production, v.chain, v.key,
                                       v.expires);
        if (!staged)
            return false;
        auto db = a.state->db()->lock();
        if (!put_staged_cert_files_in_place(*staged))
            return false;
        auto updated = db->execute("UPDATE certificates SET expires_at='" + v.expires + "' WHERE id=" + std::to_string(id));
        finish_cert_files(*staged);
        return updated.has_value();
    };
    ASSERT_TRUE(renew(versions[0]));

    RecordingSink sink;
    Runtime runtime{1};
    Gate gate;
    auto waiting = [&](IssueJob job) {
        gate.wait();
        complete_job(job);
    };
    auto services = IssueServices{sink, runtime, waiting, std::chrono::hours(24)};
    auto started = start_issue(*a.state, services, http_request("new.test"));
    ASSERT_TRUE(started.has_value()) << started.error().to_text();

    std::atomic<bool> stop{false};
    std::atomic<int> renewals{0};
    std::thread renewing([&] {
        for (int round = 1; !stop.load(); ++round) {
            if (renew(versions[round % 2]))
                renewals.fetch_add(1);
        }
    });
    std::vector<fs::path> written;
    for (int i = 0; i < 4; ++i) {
        auto exported = export_backup(*a.state, k_pass, a.downloads, a.temp);
        ASSERT_TRUE(exported.has_value()) << exported.error().to_text();
        written.push_back(*exported);
    }
    stop.store(true);
    renewing.join();
    EXPECT_GT(renewals.load(), 0);
    {
        auto jobs = a.state->jobs()->lock();
        ASSERT_EQ(jobs->size(), 1u);
        EXPECT_TRUE(is_active(jobs->begin()->second.state));
    }
    gate.open();
    runtime.wait_idle();

    for (const auto& file : written) {
        SCOPED_TRACE(file.filename().string());
        Machine b;
        // The import refuses a folder whose key is not its chain's.
        auto imported = import_file(b, file);
        ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
        const auto rows = b.certs();
        ASSERT_EQ(rows.size(), 1u);
        const std::string chain = read_file(b.cert_dir("shop.test", "production") / "fullchain.pem");
        EXPECT_TRUE(chain == versions[0].chain || chain == versions[1].chain);
        EXPECT_EQ(rows[0].expires_at, leaf_expiry(chain));
    }
}

// A staging certificate of a name as long as the rules take goes out with its folder and comes
// back into it, over the files there, with every name the import stages beside them.
TEST(Backup, ALongestStagingNameGoesOutAndComesBackWithItsFolder)
{
    const std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd');
    ASSERT_EQ(domain.size(), 253u);
    Machine a;
    a.add_cert(domain, "staging");
    a.put_file(domain, "staging", "fullchain.pem", "CHAIN");
    a.put_file(domain, "staging", "privkey.pem", "KEY");
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();

    Machine b;
    b.add_cert(domain, "staging");
    b.put_file(domain, "staging", "fullchain.pem", "OLD CHAIN");
    b.put_file(domain, "staging", "privkey.pem", "OLD KEY");
    auto imported = import_file(b, *written);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text() << imported.error().detail().value_or("");
    EXPECT_EQ(imported->missing_files, 0u);
    const fs::path folder = b.cert_dir(domain, "staging");
    EXPECT_LE(folder.filename().string().size(), 255u);
    EXPECT_EQ(read_file(folder / "fullchain.pem"), "CHAIN");
    EXPECT_EQ(read_file(folder / "privkey.pem"), "KEY");
    EXPECT_TRUE(import_files_left(b.data_dir()).empty());
    ASSERT_EQ(b.certs().size(), 1u);
    EXPECT_EQ(b.certs()[0].cert_chain_path, (folder / "fullchain.pem").string());
}

// Files of the user's in a certificate folder come back whatever their names. One too long for
// the marks the import puts after a name beside it is staged and kept under a shortened name (cut
// between two characters, never inside one), put back from there when the import fails and
// moved into place when it goes through; one whose name the import refuses (":", "\" or ".." in
// it, as names on this system may have, or too long once its bytes that are not UTF-8 are shown
// as U+FFFD) stays out of the backup, so that the backup imports.
TEST(Backup, FilesOfTheUsersOfAnyNameComeThroughARoundTrip)
{
    std::string wide = "a";
    for (int i = 0; i < 83; ++i)
        wide += "证";
    wide += ".txt";
    const std::vector<std::string> long_names = {
        std::string(243, 'f'),  // the marks still fit after it
        std::string(244, 'g'),
        std::string(255, 'h'),
        wide,  // 254 bytes
    };
    // The last is not UTF-8: its text form, one U+FFFD for each byte, is 300 bytes.
    const std::vector<std::string> uncarried = {"notes:1.txt", "a..b", "back\\slash", std::string(100, '\xe9')};
    Machine a;
    a.add_cert("shop.test", "production");
    a.put_file("shop.test", "production", "fullchain.pem", "CHAIN");
    for (const auto& name : long_names)
        a.put_file("shop.test", "production", name, "NEW " + name.substr(0, 1));
    for (const auto& name : uncarried)
        a.put_file("shop.test", "production", name, "NOT CARRIED");
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text() << written.error().detail().value_or("");
    const Bytes file = read_bytes(*written);

    Machine b;
    b.add_cert("shop.test", "production");
    b.put_file("shop.test", "production", "fullchain.pem", "OLD CHAIN");
    // Every other long name is here already: the import keeps it aside, under its own mark.
    for (std::size_t i = 0; i < long_names.size(); i += 2)
        b.put_file("shop.test", "production", long_names[i], "OLD");
    b.put_file("shop.test", "production", "a..b", "B'S OWN");
    const std::string before = b.picture();

    for (int nth : {2, 5}) {
        SCOPED_TRACE("failing after move " + std::to_string(nth));
        auto count = std::make_shared<int>(0);
        auto failed = import_backup(*b.state, k_pass, file, b.temp, [=](RestoreStep step) -> Result<void> {
            if (step == RestoreStep::file_moved && ++*count == nth)
                return unexpected(BackendError(ErrorCode::Internal, "injected"));
            return {};
        });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "injected") << failed.error().detail().value_or("");
        EXPECT_EQ(b.picture(), before);
        EXPECT_TRUE(import_files_left(b.data_dir()).empty());
    }

    auto imported = import_backup(*b.state, k_pass, file, b.temp);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text() << imported.error().detail().value_or("");
    const fs::path folder = b.cert_dir("shop.test", "production");
    EXPECT_EQ(read_file(folder / "fullchain.pem"), "CHAIN");
    for (const auto& name : long_names)
        EXPECT_EQ(read_file(folder / name), "NEW " + name.substr(0, 1)) << name.size() << " bytes";
    EXPECT_EQ(read_file(folder / "a..b"), "B'S OWN");
    EXPECT_FALSE(fs::exists(folder / "notes:1.txt"));
    EXPECT_FALSE(fs::exists(folder / "back\\slash"));
    EXPECT_FALSE(fs::exists(folder / uncarried.back()));
    EXPECT_TRUE(import_files_left(b.data_dir()).empty());
}

// Names that are not UTF-8 have no exact form in a backup: the export leaves each out with a
// warning, never renames it, so that two of them that differ only there do not make a backup no
// import takes, and none comes back under its lossy form beside the original.
TEST(Backup, FileNamesThatAreNotUtf8StayOutOfTheBackupWithAWarning)
{
    Machine a;
    a.add_cert("shop.test", "production");
    a.put_file("shop.test", "production", "fullchain.pem", "CHAIN");
    a.put_file("shop.test", "production", "latin\xe9.txt", "E ACUTE");
    a.put_file("shop.test", "production", "latin\xe8.txt", "E GRAVE");
    a.put_file("shop.test", "production", "notes.txt", "MINE");
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text() << written.error().detail().value_or("");
    const fs::path source = a.cert_dir("shop.test", "production");
    for (const char* name : {"latin\xe9.txt", "latin\xe8.txt"}) {
        const std::string shown = utf8::to_lossy((source / name).native());
        EXPECT_TRUE(logged("backup: 文件名不是 UTF-8，无法原样放入备份，跳过 " + shown, "WARN")) << shown;
    }

    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "into a fresh directory" : "back onto a machine with the files");
        Machine b;
        if (!fresh) {
            b.add_cert("shop.test", "production");
            b.put_file("shop.test", "production", "latin\xe9.txt", "B'S OWN");
        }
        auto imported = import_file(b, *written);
        ASSERT_TRUE(imported.has_value()) << imported.error().to_text() << imported.error().detail().value_or("");
        const fs::path folder = b.cert_dir("shop.test", "production");
        EXPECT_EQ(read_file(folder / "fullchain.pem"), "CHAIN");
        EXPECT_EQ(read_file(folder / "notes.txt"), "MINE");
        EXPECT_FALSE(fs::exists(folder / "latin\xef\xbf\xbd.txt"));
        EXPECT_FALSE(fs::exists(folder / "latin\xe8.txt"));
        EXPECT_EQ(fs::exists(folder / "latin\xe9.txt"), !fresh);
    }
}

// A backup of an earlier release that carries a user's file whose name holds ":" or ".." (that
// release packed them) imports, with those files left out and a warning naming each; a name that
// would leave its folder still refuses the whole backup (see the table of refused backups).
TEST(Backup, AnEarlierBackupWithNamesThisReleaseLeavesOutImportsWithoutThem)
{
    Machine a;
    a.add_cert("shop.test", "production");
    BackupPayload p = payload_of(a);
    ASSERT_EQ(p.certs.size(), 1u);
    p.certs[0].files.push_back(CertFile{"notes.txt", base64_encode("TAKEN")});
    for (const char* name : {"notes:1.txt", "a..b", "...", "c:"})
        p.certs[0].files.push_back(CertFile{name, base64_encode("EARLIER")});

    Machine b;
    b.add_cert("shop.test", "production");
    b.put_file("shop.test", "production", "a..b", "B'S OWN");
    auto imported = import_backup(*b.state, k_pass, seal_fast(p), b.temp);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text() << imported.error().detail().value_or("");
    const fs::path folder = b.cert_dir("shop.test", "production");
    EXPECT_EQ(read_file(folder / "notes.txt"), "TAKEN");
    EXPECT_FALSE(fs::exists(folder / "notes:1.txt"));
    EXPECT_FALSE(fs::exists(folder / "..."));
    EXPECT_FALSE(fs::exists(folder / "c:"));
    EXPECT_EQ(read_file(folder / "a..b"), "B'S OWN");
    for (const char* name : {"notes:1.txt", "a..b", "...", "c:"}) {
        EXPECT_TRUE(logged(std::string("backup: 备份中的文件名 shop.test/") + name + " 在本版本中不能使用，未导入该文件",
                           "WARN"))
            << name;
    }
    EXPECT_TRUE(import_files_left(b.data_dir()).empty());
}

TEST(Backup, SnapshotIsForTheUserAloneAndTakesAnyPath)
{
    Machine a;
    fill_source(a);
    const fs::path target = a.temp / "it's here" / "copy.db";
    ASSERT_TRUE(snapshot_database(*a.state->db(), target).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto copy = Database::open(target, OpenMode::ReadOnly);
    ASSERT_TRUE(copy.has_value());
    auto count = copy->prepare("SELECT COUNT(*) FROM certificates");
    EXPECT_EQ(count->single_i64().value(), 3);

    // An import staged under a folder with a quote in its name attaches all the same.
    Machine b;
    b.temp = b.root / "o'brien";
    fs::create_directories(b.temp);
    auto imported = import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
    EXPECT_EQ(imported->cert_count, 3);
}

// The payload of a backup file that the export wrote.
BackupPayload read_back(const fs::path& file)
{
    const Bytes bytes = read_bytes(file);
    const BackupHeader header = read_backup_header(bytes);
    auto key = derive_backup_key(k_pass, header.salt, header.iterations);
    EXPECT_TRUE(key.has_value());
    if (!key)
        return {};
    auto plain = open_backup(bytes, *key);
    EXPECT_TRUE(plain.has_value());
    if (!plain)
        return {};
    // What a right pass phrase over a damaged file is told by.
    EXPECT_TRUE(plain->view().starts_with(k_backup_payload_start));
    auto payload = deserialize_backup_payload(plain->view());
    EXPECT_TRUE(payload.has_value());
    return payload ? *payload : BackupPayload{};
}

// A snapshot database decoded into `path`.
void write_snapshot(const BackupPayload& payload, const fs::path& path)
{
    auto bytes = base64_decode(payload.db);
    ASSERT_TRUE(bytes.has_value());
    write_file(path, std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string remembered_record(const std::string& secret_ref)
{
    return "INSERT INTO txt_cleanups (provider_id, provider_kind, provider_label, secret_ref, domain, record_name, "
           "value) VALUES (1, 'cloudflare', 'cf', '" +
           secret_ref + "', 'shop.test', '_acme-challenge.shop.test', 'v1');";
}

// The TXT records this machine still has to remove are its own: the backup says the schema's
// version 3 and holds neither them nor their table, nor a trace of it in the counters.
TEST(Backup, ABackupSaysVersionThreeAndHoldsNoRecordsToRemove)
{
    Machine a;
    fill_source(a);
    a.sql(remembered_record("dns_provider:aaaa"));
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    const BackupPayload payload = read_back(*written);
    EXPECT_EQ(payload.db_version, 3);
    write_snapshot(payload, a.temp / "look.db");
    auto copy = Database::open(a.temp / "look.db", OpenMode::ReadOnly);
    ASSERT_TRUE(copy.has_value());
    auto version = copy->prepare("PRAGMA user_version");
    EXPECT_EQ(version->single_i64().value(), 3);
    auto traces = copy->prepare("SELECT (SELECT count(*) FROM sqlite_schema WHERE name = 'txt_cleanups') + "
                                "(SELECT count(*) FROM sqlite_sequence WHERE name = 'txt_cleanups')");
    EXPECT_EQ(traces->single_i64().value(), 0);
    EXPECT_EQ(read_file(a.temp / "look.db").find("_acme-challenge.shop.test"), std::string::npos);
    EXPECT_EQ(a.query("SELECT count(*) FROM txt_cleanups"), "1\n") << "the machine's own row went";
}

// An import replaces the providers, ids and all, and keeps this machine's records to remove
// with the credentials that made them: the replaced provider's secret stays while they need it.
TEST(Backup, AnImportKeepsTheRecordsToRemoveWithTheirCredentials)
{
    Machine a;
    fill_source(a);
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value()) << written.error().to_text();
    Machine b;
    fill_target(b);
    b.sql(remembered_record("dns_provider:bbbb"));
    const std::string rows = b.table_rows("txt_cleanups");
    auto result = import_file(b, *written);
    ASSERT_TRUE(result.has_value()) << result.error().to_text();
    EXPECT_EQ(b.query("SELECT id || '|' || secret_ref FROM dns_providers"), "1|dns_provider:aaaa\n");
    EXPECT_EQ(b.table_rows("txt_cleanups"), rows);
    EXPECT_EQ(b.secret("dns_provider:bbbb"), R"({"api_token":"old"})");
}

// A row that cannot be read is left out of the backup, which says which; a setting that cannot be
// read goes in as the value it reads as. The backup then imports, with everything else in it.
TEST(Backup, UnreadableRowsAreLeftOutAndSaidUnreadableSettingsGoInAsTheyRead)
{
    struct Case {
        const char* name;
        std::string edit;
        std::vector<std::string> left_out;
        std::vector<std::string> imported_domains;
        std::int64_t imported_providers;
        std::string contact_email;
    };
    const Case cases[] = {
        {"certificate with a BLOB date", "UPDATE certificates SET issued_at = X'ff' WHERE domain = 'nofiles.test'",
         {"证书记录 3（nofiles.test）无法读取，未放入备份"}, {"*.shop.test", "shop.test"}, 1, "team@shop.test"},
        {"certificate with a text count", "UPDATE certificates SET fail_streak = 'many' WHERE domain = 'shop.test'",
         {"证书记录 1（shop.test）无法读取，未放入备份"}, {"*.shop.test", "nofiles.test"}, 1, "team@shop.test"},
        {"certificate of an unknown status", "UPDATE certificates SET status = 'queued' WHERE id = 2",
         {"证书记录 2（*.shop.test）无法读取，未放入备份"}, {"nofiles.test", "shop.test"}, 1, "team@shop.test"},
        {"provider with a BLOB label", "UPDATE dns_providers SET label = X'ff'",
         {"DNS 服务商记录 1 无法读取，未放入备份"}, {"*.shop.test", "nofiles.test", "shop.test"}, 0,
         "team@shop.test"},
        {"BLOB settings", "UPDATE settings SET value = X'ff' WHERE key = 'contact_email';"
                          "INSERT INTO settings (key, value) VALUES ('odd', X'00'), (X'01', 'x');",
         {}, {"*.shop.test", "nofiles.test", "shop.test"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine a;
        fill_source(a);
        a.sql(c.edit);
        std::vector<std::string> left_out{"not cleared"};
        auto written = export_backup(*a.state, k_pass, a.downloads, a.temp, &left_out);
        ASSERT_TRUE(written.has_value()) << written.error().to_text();
        EXPECT_EQ(left_out, c.left_out);

        Machine b;
        fill_target(b);
        auto result = import_file(b, *written);
        ASSERT_TRUE(result.has_value()) << result.error().to_text() << result.error().detail().value_or("");
        EXPECT_EQ(b.query("SELECT domain FROM certificates ORDER BY domain"),
                  [&] {
                      std::string lines;
                      for (const auto& domain : c.imported_domains)
                          lines += domain + "\n";
                      return lines;
                  }());
        EXPECT_EQ(result->provider_count, c.imported_providers);
        EXPECT_EQ(b.setting("contact_email").value_or("<none>"), c.contact_email);
        EXPECT_EQ(b.query("SELECT count(*) FROM settings WHERE key = 'odd' OR typeof(key) <> 'text'"), "0\n");
    }
}

// A backup of the release that numbered its TXT table as schema step 4 says dbVersion 4 and its
// snapshot holds that table: it imports, its records stay out, and this machine's stay.
TEST(Backup, ABackupOfThePreviousReleaseAtVersionFourImports)
{
    Machine a;
    fill_source(a);
    BackupPayload payload = payload_of(a);
    write_snapshot(payload, a.temp / "old.db");
    {
        auto old = Database::open(a.temp / "old.db");
        ASSERT_TRUE(old.has_value());
        ASSERT_TRUE(old->execute_script(
            "DROP TABLE IF EXISTS txt_cleanups;"
            "CREATE TABLE txt_cleanups (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id INTEGER NOT NULL, "
            "domain TEXT NOT NULL, record_name TEXT NOT NULL, value TEXT NOT NULL, "
            "created_at TEXT NOT NULL DEFAULT (datetime('now')));"
            "INSERT INTO txt_cleanups (provider_id, domain, record_name, value) VALUES (1, 'x.test', "
            "'_acme-challenge.x.test', 'theirs');"
            "PRAGMA user_version = 4;"));
    }
    payload.db = base64_encode(read_file(a.temp / "old.db"));
    payload.db_version = 4;
    Machine b;
    fill_target(b);
    b.sql(remembered_record("dns_provider:bbbb"));
    const std::string rows = b.table_rows("txt_cleanups");
    auto result = import_backup(*b.state, k_pass, seal_fast(payload), b.temp);
    ASSERT_TRUE(result.has_value()) << result.error().to_text() << result.error().detail().value_or("");
    EXPECT_EQ(result->cert_count, 3);
    EXPECT_EQ(b.table_rows("txt_cleanups"), rows);
    EXPECT_EQ(b.query("PRAGMA user_version"), "3\n");
}

// Every check of the import, in its order: a file with the fault named refuses with the message,
// and the state is exactly as it was.
TEST(Backup, ImportRefusalsInOrder)
{
    Machine a;
    fill_source(a);
    const BackupPayload good = payload_of(a);
    const Bytes sealed = seal_fast(good);

    auto with_header = [&](std::size_t at, std::uint8_t value) {
        Bytes file = sealed;
        file[at] = value;
        return file;
    };
    auto with_iterations = [&](std::uint32_t n) {
        Bytes file = sealed;
        file[5] = std::uint8_t(n >> 24), file[6] = std::uint8_t(n >> 16), file[7] = std::uint8_t(n >> 8),
        file[8] = std::uint8_t(n);
        return file;
    };
    auto changed = [&](auto change) {
        BackupPayload p = good;
        change(p);
        return seal_fast(p);
    };
    auto snapshot_changed = [&](const std::string& sql) {
        Machine c;
        fill_source(c);
        c.sql(sql);
        BackupPayload p = good;
        p.db = payload_of(c).db;
        return seal_fast(p);
    };
    auto plain = [&](const std::string& text) {
        auto file = seal_backup(k_pass, Bytes(text.begin(), text.end()), 1);
        return *file;
    };

    struct Case {
        std::string name;
        Bytes file;
        ErrorCode code;
        std::string message;
    };
    Bytes magic_only = {'O', 'M', 'B', 'K'};
    magic_only.resize(52);
    const Case cases[] = {
        {"one byte above 64 MiB", Bytes(k_max_backup_file_size + 1, 0), ErrorCode::Backup, "备份文件过大，无法导入"},
        {"exactly 64 MiB passes the size", Bytes(k_max_backup_file_size, 0), ErrorCode::Backup,
         "不是有效的 Ombri 备份文件"},
        {"52 bytes", magic_only, ErrorCode::Backup, "不是有效的 Ombri 备份文件"},
        {"other magic", with_header(0, 'o'), ErrorCode::Backup, "不是有效的 Ombri 备份文件"},
        {"version 2", with_header(4, 2), ErrorCode::Backup, "备份文件由更高版本的应用生成，请先升级本应用"},
        {"version 255", with_header(4, 255), ErrorCode::Backup, "备份文件由更高版本的应用生成，请先升级本应用"},
        // No release writes container version 0: refused before the key is derived.
        {"version 0", with_header(4, 0), ErrorCode::Backup, "不是有效的 Ombri 备份文件"},
        {"no iterations", with_iterations(0), ErrorCode::Backup, "备份文件的加密参数异常"},
        {"too many iterations", with_iterations(5'000'001), ErrorCode::Backup, "备份文件的加密参数异常"},
        // A failed tag over content that begins as a payload: the pass phrase is right, the file not.
        {"cut to half", cut_to(sealed, sealed.size() / 2), ErrorCode::Backup, "备份文件不完整或已损坏"},
        {"last 200 bytes altered", with_bytes_altered(sealed, sealed.size() - 200, 200), ErrorCode::Backup,
         "备份文件不完整或已损坏"},
        {"one byte added", with_byte_added(sealed), ErrorCode::Backup, "备份文件不完整或已损坏"},
        // Where the content does not begin as a payload, the pass phrase and the file look alike.
        {"the first byte of the content altered", with_bytes_altered(sealed, k_backup_header_size, 1),
         ErrorCode::BackupPassword, "备份口令错误，或备份文件已损坏"},
        {"cut to ten bytes of content", cut_to(sealed, k_backup_header_size + 10), ErrorCode::BackupPassword,
         "备份口令错误，或备份文件已损坏"},
        {"wrong pass phrase", seal_fast(good, "correct horsE"), ErrorCode::BackupPassword,
         "备份口令错误，或备份文件已损坏"},
        {"wrong pass phrase, cut to half", cut_to(seal_fast(good, "correct horsE"), sealed.size() / 2),
         ErrorCode::BackupPassword, "备份口令错误，或备份文件已损坏"},
        {"not a payload", plain("{\"format\":1}"), ErrorCode::Backup, "备份文件内容无法解析"},
        {"format in other case", changed([](BackupPayload& p) { p.format = "Ombri-Backup"; }), ErrorCode::Backup,
         "不是有效的 Ombri 备份文件"},
        {"format version 2", changed([](BackupPayload& p) { p.format_version = 2; }), ErrorCode::Backup,
         "备份文件由更高版本的应用生成，请先升级本应用"},
        {"format version 0", changed([](BackupPayload& p) { p.format_version = 0; }), ErrorCode::Backup,
         "不是有效的 Ombri 备份文件"},
        // Only the current schema is ever written into a backup, by every release that writes one
        // (and the one release that called it 4, whose backup imports below).
        {"database version 5", changed([](BackupPayload& p) { p.db_version = k_txt_table_schema_version + 1; }),
         ErrorCode::Backup,
         "备份包的数据库版本比当前应用更新，请先升级本应用再导入"},
        {"database version 2", changed([](BackupPayload& p) { p.db_version = 2; }), ErrorCode::Backup,
         "无法识别备份包的数据库版本"},
        {"database version -1", changed([](BackupPayload& p) { p.db_version = -1; }), ErrorCode::Backup,
         "无法识别备份包的数据库版本"},
        {"snapshot not Base64", changed([](BackupPayload& p) { p.db = "AAA"; }), ErrorCode::Backup,
         "备份包内的数据库快照已损坏"},
        {"snapshot not a database", changed([](BackupPayload& p) { p.db = base64_encode(std::string(4096, 'z')); }),
         ErrorCode::Backup, "无法读取备份包内的数据库"},
        {"snapshot of a newer schema", snapshot_changed("PRAGMA user_version = 5;"), ErrorCode::Backup,
         "备份包由更高版本的应用生成，请先升级本应用"},
        {"snapshot at version 2", snapshot_changed("PRAGMA user_version = 2;"), ErrorCode::Backup,
         "无法识别备份包的数据库版本"},
        {"row outside the certificates directory", snapshot_changed("UPDATE certificates SET domain='..' WHERE id=1;"),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"row with a slash", snapshot_changed("UPDATE certificates SET domain='a/b' WHERE id=1;"), ErrorCode::Backup,
         "备份包内含非法文件名"},
        {"row with a blank", snapshot_changed("UPDATE certificates SET domain='a b.test' WHERE id=1;"),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"row outside the folder alphabet", snapshot_changed("UPDATE certificates SET domain='ü.test' WHERE id=1;"),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"bundle with a blank", changed([](BackupPayload& p) { p.certs.push_back(CertBundle{"a b.test", {}}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"bundle with an empty label",
         changed([](BackupPayload& p) { p.certs.push_back(CertBundle{"a.test.@staging", {}}); }), ErrorCode::Backup,
         "备份包内含非法文件名"},
        {"bundle with a colon",
         changed([](BackupPayload& p) { p.certs.push_back(CertBundle{"c:x", {}}); }), ErrorCode::Backup,
         "备份包内含非法文件名"},
        {"bundle named dot", changed([](BackupPayload& p) { p.certs.push_back(CertBundle{".", {}}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file with a backslash",
         changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"a\\b", ""}); }), ErrorCode::Backup,
         "备份包内含非法文件名"},
        {"empty file name", changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"", ""}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file with a slash", changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"a/b", ""}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file with a colon and a slash",
         changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"c:/b", ""}); }), ErrorCode::Backup,
         "备份包内含非法文件名"},
        {"file named dot", changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{".", ""}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file named dot dot", changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"..", ""}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file with a NUL",
         changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{std::string("a\0b", 3), ""}); }),
         ErrorCode::Backup, "备份包内含非法文件名"},
        {"file of a damaged Base64",
         changed([](BackupPayload& p) { p.certs[0].files.push_back(CertFile{"readme", "QQ="}); }), ErrorCode::Backup,
         "备份包内的证书文件已损坏"},
        {"row naming a provider the snapshot lacks",
         snapshot_changed("PRAGMA foreign_keys=OFF; UPDATE certificates SET provider_id=99 WHERE id=1;"), ErrorCode::Db,
         "数据库操作失败"},
    };

    Machine b;
    fill_target(b);
    const std::string before = b.picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = import_backup(*b.state, k_pass, c.file, b.temp);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(b.picture(), before);
        EXPECT_TRUE(entries_of(b.temp).empty());
    }
    // The cases that got as far as the safety copy removed it again.
    EXPECT_TRUE(b.safety_dirs().empty());
}

// A snapshot that holds more than the program's tables and their indexes, as a file made to
// look like a backup may, is refused before a row of it is read, and nothing changes: a view
// whose rows never end (which would keep every job and backup off while it is read), a trigger,
// a table of another program, a column computed on reading.
TEST(Backup, ASnapshotWithMoreThanPlainTablesIsRefused)
{
    struct Case {
        std::string name;
        std::string sql;  // run on the backup's machine before its snapshot is taken
    };
    const Case cases[] = {
        {"certificates as a view without end",
         "DROP TABLE certificates; CREATE VIEW certificates AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
         "SELECT i + 1 FROM n) SELECT 'x' || i AS domain, 'production' AS directory, "
         "'2026-12-30T00:00:00+00:00' AS expires_at FROM n;"},
        {"a trigger", "CREATE TRIGGER settings_seen AFTER DELETE ON settings BEGIN SELECT 1; END;"},
        {"a view beside the tables", "CREATE VIEW names AS SELECT domain FROM certificates;"},
        {"an extra table", "CREATE TABLE extra (x TEXT);"},
        {"a column computed on reading", "ALTER TABLE settings ADD COLUMN shout TEXT AS (upper(value));"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine a;
        fill_source(a);
        a.sql(c.sql);
        const BackupPayload payload = payload_of(a);
        Machine b;
        fill_target(b);
        const std::string before = b.picture();
        auto imported = import_backup(*b.state, k_pass, seal_fast(payload), b.temp);
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
        EXPECT_EQ(imported.error().message(), "备份包内的数据库结构异常，无法导入");
        EXPECT_EQ(b.picture(), before);
        EXPECT_TRUE(b.safety_dirs().empty());
        EXPECT_TRUE(entries_of(b.temp).empty());
        // Nothing stays held: a plain backup goes through afterwards.
        Machine plain;
        fill_source(plain);
        auto again = import_backup(*b.state, k_pass, seal_fast(payload_of(plain)), b.temp);
        EXPECT_TRUE(again.has_value()) << again.error().to_text();
    }
}

TEST(Backup, ActiveJobsRefuseOnlyAFileThatOpens)
{
    Machine a;
    fill_source(a);
    Machine b;
    JobStatus status;
    status.job_id = "j1";
    status.state = JobState::Pending;
    b.state->jobs()->lock()->insert_or_assign("j1", status);

    auto wrong = import_backup(*b.state, "not the phrase", seal_fast(payload_of(a)), b.temp);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code(), ErrorCode::BackupPassword);

    auto busy = import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "有正在进行的申请或续期任务，请等它结束后再导入");
    // The page shows the detail beside the code's text, which speaks of failed backups.
    EXPECT_EQ(busy.error().detail(), "有正在进行的申请或续期任务，请等它结束后再导入");
    EXPECT_TRUE(b.safety_dirs().empty());

    b.state->jobs()->lock()->at("j1").state = JobState::Completed;
    EXPECT_TRUE(import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp).has_value());
}

TEST(Backup, AFlippedBitAnywhereIsRefused)
{
    Machine a;
    fill_source(a);
    BackupPayload small = payload_of(a);
    small.db = "";  // keeps the file short; the tag check comes first anyway
    const Bytes sealed = seal_fast(small);

    Machine b;
    fill_target(b);
    const std::string before = b.picture();
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // Counts between 2^17 and 5,000,000 are valid and would only make the test slow.
            if (byte == 5 || byte == 6 || (byte == 7 && bit > 0))
                continue;
            Bytes file = sealed;
            file[byte] ^= std::uint8_t(1u << bit);
            auto result = import_backup(*b.state, k_pass, file, b.temp);
            ASSERT_FALSE(result.has_value()) << "byte " << byte << " bit " << bit;
            // A changed salt or nonce, or a changed start of the content, cannot be told from a
            // wrong pass phrase; a changed tag or later content shows a damaged file.
            const bool looks_like_a_wrong_pass_phrase =
                byte < 37 || (byte >= k_backup_header_size && byte < k_backup_header_size + k_backup_payload_start.size());
            if (byte >= 9) {
                ASSERT_EQ(result.error().code(),
                          looks_like_a_wrong_pass_phrase ? ErrorCode::BackupPassword : ErrorCode::Backup)
                    << "byte " << byte << " bit " << bit;
            }
        }
    }
    EXPECT_EQ(b.picture(true), before);
}

// An import that fails at any point after the safety copy leaves tables, files and secrets as
// they were, whether the fault is injected or a real one of the vault.
TEST(Backup, AnImportFailingHalfWayLeavesTheOldState)
{
    Machine a;
    fill_source(a);
    a.put_file("old.test", "production", "fullchain.pem", "NEW FROM BACKUP");
    a.add_cert("old.test", "production");
    auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
    ASSERT_TRUE(written.has_value());
    const Bytes file = read_bytes(*written);

    auto fail_at = [](RestoreStep where, int nth) {
        auto count = std::make_shared<int>(0);
        return RestoreFault([=](RestoreStep step) -> Result<void> {
            if (step == where && ++*count == nth)
                return unexpected(BackendError(ErrorCode::Internal, "injected"));
            return {};
        });
    };
    struct Case {
        std::string name;
        RestoreFault fault;
        bool vault_refuses = false;
    };
    const Case cases[] = {
        {"after the safety copy", fail_at(RestoreStep::safety_copied, 1)},
        {"after the files are staged", fail_at(RestoreStep::files_staged, 1)},
        {"after the tables are replaced", fail_at(RestoreStep::database_replaced, 1)},
        {"after the secrets", fail_at(RestoreStep::secrets_written, 1)},
        {"after the first file is moved", fail_at(RestoreStep::file_moved, 1)},
        {"after the fourth file is moved", fail_at(RestoreStep::file_moved, 4)},
        {"the vault cannot protect", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine b;
        fill_target(b);
        const std::string before = b.picture();
        b.protection->refuse_protect = c.vault_refuses;
        auto result = import_backup(*b.state, k_pass, file, b.temp, c.fault);
        b.protection->refuse_protect = false;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(b.picture(), before);
        EXPECT_EQ(b.secret("acme_account:production:ops@shop.test"), "OLDPEM");
        EXPECT_EQ(b.secret("dns_provider:aaaa"), std::nullopt);
        EXPECT_EQ(b.setting("auto_renew"), std::nullopt);
        EXPECT_TRUE(entries_of(b.temp).empty());
        EXPECT_TRUE(b.safety_dirs().empty()) << "the safety copy of a failed import stayed";
    }
}

TEST(Backup, NoJobStartsWhileARestoreRuns)
{
    Machine a;
    fill_source(a);
    Machine b;
    RecordingSink sink;
    Runtime runtime{1};
    auto services = IssueServices{sink, runtime, [](IssueJob job) { complete_job(job); }, std::chrono::hours(24)};

    std::optional<Result<std::string>> during;
    auto fault = [&](RestoreStep step) -> Result<void> {
        // The tables are replaced under the database lock, which start_issue takes itself; the
        // files are staged without it.
        if (step == RestoreStep::files_staged)
            during = start_issue(*b.state, services, http_request("new.test"));
        return {};
    };
    auto imported = import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp, fault);
    ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
    ASSERT_TRUE(during.has_value());
    ASSERT_FALSE(during->has_value());
    EXPECT_EQ(during->error().code(), ErrorCode::Backup);
    EXPECT_EQ(during->error().message(), "正在导入备份，请等它结束后再申请或续期");
    EXPECT_EQ(during->error().detail(), "正在导入备份，请等它结束后再申请或续期");
    EXPECT_EQ(b.state->jobs()->lock()->size(), 0u);

    auto after = start_issue(*b.state, services, http_request("new.test"));
    EXPECT_TRUE(after.has_value()) << after.error().to_text();
    runtime.wait_idle();
}

TEST(Backup, LocalOnlySettingsAndMissingFiles)
{
    for (const char* key : {"auto_renew", "last_check_at", "run_at_login", "updater.", "updater.etag", "last_import_id"})
        EXPECT_TRUE(is_local_only_setting(key)) << key;
    for (const char* key : {"Auto_renew", "updater", "contact_email", " auto_renew", "xupdater.etag"})
        EXPECT_FALSE(is_local_only_setting(key)) << key;

    auto record = [](std::string domain, std::string directory) {
        CertificateRecord r;
        r.domain = std::move(domain);
        r.directory = std::move(directory);
        return r;
    };
    BackupPayload p;
    p.certs = {CertBundle{"a.test", {}}, CertBundle{"*.b.test@staging", {}}};
    EXPECT_EQ(count_certs_without_files({record("a.test", "production"), record("*.b.test", "staging"),
                                         record("c.test", "production"), record("A.test", "production"),
                                         record("a.test", "staging")},
                                        p),
              3u);
    EXPECT_EQ(count_certs_without_files({record("a.test", "production")}, BackupPayload{}), 1u);
}

// The names of the program's own temporaries, which the next start would sweep away with the
// restored files beside them, and a second file for one target (the later one may be another
// certificate's key) are refused before anything changes.
// A backup's names not in their normal form (hand edits, another program's rows) are taken in
// it, as a request's are, and the files go to the folder of the normal form; two rows written
// differently that come to one folder, or a main name the request rules refuse, refuse the
// import with the reason, and nothing changes. A further name the rules refuse names no folder
// and stays as it stands.
TEST(Backup, ImportedNamesAreTakenInTheirNormalForm)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> rows;  // domain, directory, each with its files
        std::string alt_names;                                   // of every row; empty: "www." and the domain
        std::string refusal;                                     // empty: imported
        std::string detail;
        // Imported: domain|alt_names|folder of each row, and the folders of the certificates directory.
        std::string imported;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"upper case", {{"CASE.Example.test", "staging"}}, "", "", "",
         "case.example.test|[\"www.case.example.test\"]|case.example.test@staging/fullchain.pem\n",
         {"case.example.test@staging"}},
        {"further names the rules refuse", {{"Alt.test", "production"}}, "[\"WWW.alt.test\", \"-bad.Alt.test\"]", "",
         "", "alt.test|[\"www.alt.test\",\"-bad.Alt.test\"]|alt.test/fullchain.pem\n", {"alt.test"}},
        {"upper case beside its normal form", {{"CASE.example.test", "staging"}, {"case.example.test", "staging"}}, "",
         "备份中有两张证书的域名仅写法不同，无法导入",
         "CASE.example.test 与 case.example.test 对应同一证书目录 case.example.test@staging", "", {}},
        {"the two in the other order", {{"case.example.test", "production"}, {"Case.example.test", "production"}},
         "", "备份中有两张证书的域名仅写法不同，无法导入",
         "case.example.test 与 Case.example.test 对应同一证书目录 case.example.test", "", {}},
        {"a main name the rules refuse", {{"under_score.test", "production"}}, "", "备份中的证书域名无效",
         "under_score.test：域名标签格式不正确", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine a;
        for (const auto& [domain, directory] : c.rows) {
            a.add_cert(domain, directory);
            a.put_file(domain, directory, "fullchain.pem", "CHAIN of " + domain);
            a.put_file(domain, directory, "privkey.pem", "KEY of " + domain);
        }
        if (!c.alt_names.empty())
            a.sql("UPDATE certificates SET alt_names = '" + c.alt_names + "'");
        auto written = export_backup(*a.state, k_pass, a.downloads, a.temp);
        ASSERT_TRUE(written.has_value()) << written.error().to_text();
        Machine b;
        fill_target(b);
        const std::string before = b.picture();
        auto result = import_file(b, *written);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code(), ErrorCode::Backup);
            EXPECT_EQ(result.error().message(), c.refusal);
            EXPECT_EQ(result.error().detail().value_or(""), c.detail);
            EXPECT_EQ(b.picture(), before);
            EXPECT_TRUE(b.safety_dirs().empty());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().to_text();
        EXPECT_EQ(result->missing_files, 0u);
        EXPECT_EQ(b.query("SELECT domain || '|' || alt_names || '|' || replace(cert_chain_path, '" +
                          b.state->certs_dir().string() + "/', '') FROM certificates ORDER BY id"),
                  c.imported);
        for (const auto& record : b.certs())
            EXPECT_EQ(read_file(b.cert_dir(record.domain, record.directory) / "privkey.pem"),
                      "KEY of " + c.rows[0].first);
        // No folder of the name as it was written.
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(b.state->certs_dir()))
            folders.push_back(entry.path().filename().string());
        EXPECT_EQ(folders, c.folders);
    }
}

TEST(Backup, EntriesNamedLikeTheProgramsTemporariesOrTwiceAreRefused)
{
    auto file = [](std::string name) { return CertFile{std::move(name), base64_encode("X")}; };
    struct Case {
        std::string name;
        std::vector<CertBundle> added;
    };
    const Case cases[] = {
        {"the journal of a change", {CertBundle{"pair.test", {file("cert-update.journal.tmp")}}}},
        {"a staged chain", {CertBundle{"pair.test", {file("fullchain.pem.tmp")}}}},
        {"a staged key", {CertBundle{"pair.test", {file("privkey.pem.tmp")}}}},
        {"a staged PFX", {CertBundle{"pair.test", {file("cert.pfx.tmp")}}}},
        {"a staged readme", {CertBundle{"pair.test", {file("证书说明.txt.tmp")}}}},
        {"a key kept aside", {CertBundle{"pair.test", {file("privkey.pem.old.tmp")}}}},
        {"a readme kept aside", {CertBundle{"pair.test", {file("证书说明.txt.old.tmp")}}}},
        {"another PEM's temporary", {CertBundle{"pair.test", {file("chain.pem.tmp")}}}},
        {"the key twice", {CertBundle{"pair.test", {file("privkey.pem"), file("fullchain.pem"), file("privkey.pem")}}}},
        {"one bundle twice", {CertBundle{"pair.test", {file("a")}}, CertBundle{"pair.test", {file("a")}}}},
        {"two bundle names of one folder",
         {CertBundle{"*.pair.test", {file("fullchain.pem")}}, CertBundle{"_.pair.test", {file("fullchain.pem")}}}},
        {"a name longer than a file name", {CertBundle{"pair.test", {file(std::string(256, 'x'))}}}},
    };
    Machine a;
    fill_source(a);
    Machine b;
    fill_target(b);
    const std::string before = b.picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupPayload p = payload_of(a);
        p.certs.insert(p.certs.end(), c.added.begin(), c.added.end());
        auto imported = import_backup(*b.state, k_pass, seal_fast(p), b.temp);
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
        EXPECT_EQ(imported.error().message(), "备份包内含非法文件名");
        EXPECT_EQ(b.picture(), before);
    }
    EXPECT_TRUE(b.safety_dirs().empty());
}

// Every folder an import writes to is left with its chain's leaf's key, whether the chain, the
// key or both come from the backup; a refused import changes nothing.
TEST(Backup, ARestoredFolderKeepsOnlyTheKeyOfItsChain)
{
    const TestChain mine = make_test_chain(2, TestKeyType::ec_p384, "pair.test");
    const TestChain other = make_test_chain(1, TestKeyType::ec_p384, "pair.test");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> backup;  // name, content
        std::vector<std::pair<std::string, std::string>> here;
        bool imported;
    };
    const Case cases[] = {
        {"the backup's own pair", {{"fullchain.pem", mine.chain_pem}, {"privkey.pem", mine.leaf_key_pem}}, {}, true},
        {"another certificate's key", {{"fullchain.pem", mine.chain_pem}, {"privkey.pem", other.leaf_key_pem}}, {},
         false},
        {"a chain beside its key already here", {{"fullchain.pem", mine.chain_pem}}, {{"privkey.pem", mine.leaf_key_pem}},
         true},
        {"a chain beside another's key already here", {{"fullchain.pem", mine.chain_pem}},
         {{"privkey.pem", other.leaf_key_pem}}, false},
        {"a key beside another's chain already here", {{"privkey.pem", other.leaf_key_pem}},
         {{"fullchain.pem", mine.chain_pem}}, false},
        {"a key that is no key", {{"fullchain.pem", mine.chain_pem}, {"privkey.pem", "NOT A KEY"}}, {}, false},
    };
    Machine a;
    fill_source(a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine b;
        fill_target(b);
        for (const auto& [name, content] : c.here)
            b.put_file("pair.test", "production", name, content);
        BackupPayload p = payload_of(a);
        CertBundle bundle{"pair.test", {}};
        for (const auto& [name, content] : c.backup)
            bundle.files.push_back(CertFile{name, base64_encode(content)});
        p.certs.push_back(std::move(bundle));
        const std::string before = b.picture();

        auto imported = import_backup(*b.state, k_pass, seal_fast(p), b.temp);
        ASSERT_EQ(imported.has_value(), c.imported) << (imported ? "imported" : imported.error().to_text());
        if (imported) {
            // A restored key is readable by the user alone, as when it was issued.
            if (c.here.empty()) {
                EXPECT_EQ(mode_of(b.cert_dir("pair.test", "production") / "privkey.pem"), 0600u);
            }
            continue;
        }
        EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
        EXPECT_EQ(imported.error().message(), "备份包内的私钥与证书不匹配");
        EXPECT_EQ(imported.error().detail(), std::optional<std::string>("pair.test：privkey.pem 不是 fullchain.pem 中证书的私钥"));
        EXPECT_EQ(b.picture(), before);
        EXPECT_TRUE(b.safety_dirs().empty());
    }
}

// Imported settings meet the rules of set_setting: a value they refuse gives way to the key's
// default, named in a Warn line; a row whose expiry cannot be read is kept and reported.
TEST(Backup, ImportedSettingsAreHeldToTheSettingRules)
{
    struct Case {
        std::string key;
        std::string value;
        std::string stored;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"http01_port", "abc", "80", "backup: 备份中的设置 http01_port 无效（HTTP 验证端口无效），已改用默认值 80"},
        {"http01_port", "0", "80",
         "backup: 备份中的设置 http01_port 无效（HTTP 验证端口必须在 1-65535 之间），已改用默认值 80"},
        {"http01_port", "8443", "8443", ""},
        {"acme_directory", "evil", "staging",
         "backup: 备份中的设置 acme_directory 无效（申请环境仅支持 staging / production），已改用默认值 staging"},
        {"acme_directory", "production", "production", ""},
        {"cert_key_type", "dsa", "rsa",
         "backup: 备份中的设置 cert_key_type 无效（证书密钥类型仅支持 rsa / ecc），已改用默认值 rsa"},
        {"cert_key_type", "ecc", "ecc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        Machine a;
        fill_source(a);
        a.sql("INSERT INTO settings (key, value, updated_at) VALUES ('" + c.key + "', '" + c.value +
              "', datetime('now')) ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
              "UPDATE certificates SET expires_at='soon' WHERE domain='nofiles.test';");
        Machine b;
        b.set_setting(c.key, "local");
        auto imported = import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp);
        ASSERT_TRUE(imported.has_value()) << imported.error().to_text();
        EXPECT_EQ(b.setting(c.key), c.stored);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(c.warning, "WARN")) << c.warning;
        }
        EXPECT_TRUE(logged("backup: 证书 nofiles.test 的到期时间无法识别，不会自动续期", "WARN"));
        EXPECT_EQ(b.query("SELECT expires_at FROM certificates WHERE domain='nofiles.test'"), "soon\n");
    }
}

// What a killed export or import leaves outside the data directory goes at the next start;
// what a running one holds, and anything else, stays.
TEST(Backup, LeftoversOfAKilledExportOrImportAreSweptAtStart)
{
    TempDir root;
    const fs::path temp = root / "tmp";
    const fs::path downloads = root / "Downloads";
    fs::create_directories(temp);
    fs::create_directories(downloads);
    for (const char* dir : {"ombri-import-abc123", "ombri-backup-def456"}) {
        fs::create_directories(temp / dir);
        write_file(temp / dir / "ombri-import-x.db", "decrypted snapshot");
    }
    fs::create_directories(temp / "ombri-other");
    auto running = PrivateTempDir::create(temp, "ombri-import-");
    ASSERT_TRUE(running.has_value());
    write_file(downloads / "Ombri-backup-20260910-153000.ombribak.tmp", "half");
    write_file(downloads / "Ombri-backup-20260910-153000.ombribak", "whole");
    write_file(downloads / "notes.tmp", "mine");

    EXPECT_EQ(sweep_backup_leftovers(temp, downloads), 3u);
    std::vector<std::string> left = entries_of(temp);
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], running->path().filename().string());
    EXPECT_EQ(left[1], "ombri-other");
    left = entries_of(downloads);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Ombri-backup-20260910-153000.ombribak", "notes.tmp"}));
}

// The journal of an import that could not be put back is the only record of what to put back:
// a later import leaves it alone and refuses, saying what to do.
TEST(Backup, AnImportRefusesWhileAnEarlierOneIsNotPutBack)
{
    Machine a;
    fill_source(a);
    Machine b;
    fill_target(b);
    write_file(restore_journal_path(b.data_dir()), "{\"id\":");
    const std::string before = b.picture();
    auto imported = import_backup(*b.state, k_pass, seal_fast(payload_of(a)), b.temp);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().code(), ErrorCode::Backup);
    EXPECT_EQ(imported.error().message(), "上一次导入未能完成或撤销，请按详情处理后再导入");
    ASSERT_TRUE(imported.error().detail().has_value());
    EXPECT_NE(imported.error().detail()->find(path_text(restore_journal_path(b.data_dir()))), std::string::npos)
        << *imported.error().detail();
    EXPECT_NE(imported.error().detail()->find("删除该记录"), std::string::npos) << *imported.error().detail();
    EXPECT_EQ(b.picture(), before);
    EXPECT_TRUE(b.safety_dirs().empty());
}

}  // namespace
// An import runs on a worker while the window goes on answering: a delete or a save of a
// certificate or provider meanwhile would move files and secrets that the import is copying or
// replacing. Each waits for the other instead.
TEST(Backup, ChangesOfCertificatesAndProvidersAndBackupsExcludeEachOther)
{
    Machine a;
    fill_source(a);
    const std::string before = a.picture();
    ProviderInput input;
    input.kind = "cloudflare";
    input.label = "cf2";
    input.config = json::Json{{"api_token", "tok2"}};
    {
        auto backup = hold_off_jobs(*a.state, "busy", "导出");
        ASSERT_TRUE(backup.has_value());
        const std::string refusal = "正在导出或导入备份，请等它结束后再删除或保存";
        auto deleted = delete_certificate(*a.state, 1);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().code(), ErrorCode::Backup);
        EXPECT_EQ(deleted.error().message(), refusal);
        EXPECT_EQ(deleted.error().detail(), refusal);
        auto saved = save_provider(*a.state, input);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message(), refusal);
        auto removed = delete_provider(*a.state, 1);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().message(), refusal);
        EXPECT_EQ(a.picture(), before);
    }
    {
        auto change = hold_off_backups(*a.state);
        ASSERT_TRUE(change.has_value());
        auto backup = hold_off_jobs(*a.state, "busy", "导出");
        ASSERT_FALSE(backup.has_value());
        EXPECT_EQ(backup.error().message(), "busy");
    }
    {
        // An export holds changes and imports off, and no job.
        auto exporting = hold_off_imports(*a.state);
        ASSERT_TRUE(exporting.has_value());
        auto deleted = delete_certificate(*a.state, 1);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().message(), "正在导出或导入备份，请等它结束后再删除或保存");
        auto import = hold_off_jobs(*a.state, "busy", "导入");
        ASSERT_FALSE(import.has_value());
        EXPECT_EQ(import.error().message(), "busy");
        EXPECT_EQ(a.picture(), before);
    }
    // Both holds gone: each goes through again.
    EXPECT_TRUE(hold_off_jobs(*a.state, "busy", "导出").has_value());
    EXPECT_TRUE(delete_certificate(*a.state, 1).has_value());
}

}  // namespace ombri::test
