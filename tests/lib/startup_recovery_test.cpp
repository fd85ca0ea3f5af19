#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "backup/restore_journal.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/providers.hpp"
#include "cert/files.hpp"
#include "support/cert_checks.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/long_names.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_starting(std::string_view prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : get_logs(1000)) {
        if (entry.msg.rfind(prefix, 0) == 0)
            found.push_back(entry.level + " " + entry.msg);
    }
    return found;
}

void add_certificate(Database& db, const char* domain, CertificateStatus status,
                     const std::string& expires_at = "2025-04-01T00:00:00+00:00", const char* directory = "staging")
{
    CertificateRecord r;
    r.domain = domain;
    r.challenge_type = "http01";
    r.directory = directory;
    r.status = status;
    r.cert_chain_path = "/c";
    r.private_key_path = "/k";
    r.issued_at = "2025-01-01T00:00:00+00:00";
    r.expires_at = expires_at;
    ASSERT_TRUE(insert_certificate_record(db, r).has_value());
}

Result<std::shared_ptr<AppState>> create_in(const fs::path& dir)
{
    return open_app_state(dir, "linux", true, std::make_shared<FakeDataProtection>());
}

TEST(AppState, FreshDirectory)
{
    TempDir dir;
    const auto data_dir = dir.path() / "data";
    auto state = create_in(data_dir);
    ASSERT_TRUE(state.has_value()) << state.error().to_text();
    const AppState& s = **state;
    EXPECT_EQ(s.data_dir(), data_dir);
    EXPECT_EQ(s.certs_dir(), data_dir / "certs");
    EXPECT_FALSE(fs::exists(s.certs_dir()));
    EXPECT_TRUE(fs::exists(data_dir / "ssl_cert.db"));
    EXPECT_EQ(s.secrets()->path(), data_dir / "secrets.bin");
    EXPECT_FALSE(fs::exists(data_dir / "secrets.bin"));
    EXPECT_EQ(s.platform(), "linux");
    EXPECT_TRUE(s.launched_by_autostart());
    EXPECT_TRUE(s.jobs()->lock()->empty());
    EXPECT_TRUE(s.cancel_flags()->lock()->empty());
    EXPECT_TRUE(s.confirm_flags()->lock()->empty());
    EXPECT_FALSE(s.update_cancel()->load());
    auto db = s.db()->lock();
    EXPECT_EQ(*schema_version(*db), k_schema_version);
}

TEST(AppState, RepairsInterruptedRenewals)
{
    TempDir dir;
    {
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value());
        add_certificate(*db, "a.example", CertificateStatus::Renewing);
        add_certificate(*db, "b.example", CertificateStatus::Renewing);
        add_certificate(*db, "c.example", CertificateStatus::Issued);
        ASSERT_TRUE(db->execute("UPDATE certificates SET updated_at='2000-01-01 00:00:00'").has_value());
    }
    clear_logs();
    auto state = create_in(dir.path());
    ASSERT_TRUE(state.has_value()) << state.error().to_text();
    EXPECT_EQ(lines_starting("startup:"), std::vector<std::string>{"WARN startup: recovered 2 interrupted renewal(s)"});

    auto db = (*state)->db()->lock();
    auto records = list_certificate_records(*db);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3u);
    for (const auto& r : *records) {
        SCOPED_TRACE(r.domain);
        EXPECT_EQ(r.status, CertificateStatus::Issued);
        EXPECT_EQ(r.last_error.has_value(), r.domain != "c.example");
        if (r.last_error) {
            EXPECT_EQ(*r.last_error, k_interrupted_renewal_error);
        }
    }
    auto stale = db->prepare("SELECT COUNT(*) FROM certificates WHERE updated_at='2000-01-01 00:00:00'");
    ASSERT_TRUE(stale.has_value() && *stale->step());
    EXPECT_EQ(*stale->column_i64(0), 1);
}

// Rows whose names differ only in ASCII case share the folder a renewal writes into: at start
// one of each such group stays (the one of the name in its normal form, else the newest), and
// every folder keeps its files. Rows of other directories or other names are not touched.
TEST(AppState, MergesRowsWhoseNamesDifferOnlyInCaseKeepingEveryFolder)
{
    struct Row {
        const char* domain;
        const char* directory;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<std::string> kept;  // "domain directory", by id
    };
    const Case cases[] = {
        {"upper beside lower", {{"A.BARS.TEST", "staging"}, {"a.bars.test", "staging"}}, {"a.bars.test staging"}},
        {"lower first", {{"a.bars.test", "staging"}, {"A.Bars.Test", "staging"}}, {"a.bars.test staging"}},
        {"no lower one: the newest stays",
         {{"A.BARS.TEST", "production"}, {"a.BARS.test", "production"}},
         {"a.BARS.test production"}},
        {"other directories", {{"A.BARS.TEST", "staging"}, {"a.bars.test", "production"}},
         {"A.BARS.TEST staging", "a.bars.test production"}},
        {"names apart", {{"A.BARS.TEST", "staging"}, {"b.bars.test", "staging"}},
         {"A.BARS.TEST staging", "b.bars.test staging"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<fs::path> folders;
        {
            auto db = open_database(dir / "ssl_cert.db");
            ASSERT_TRUE(db.has_value());
            for (const Row& row : c.rows) {
                add_certificate(*db, row.domain, CertificateStatus::Issued, "2027-04-01T00:00:00+00:00", row.directory);
                auto folder = cert_dir_for_domain(dir / "certs", row.domain, acme_directory_of(row.directory));
                ASSERT_TRUE(folder.has_value());
                fs::create_directories(*folder);
                write_file(*folder / "privkey.pem", std::string("KEY of ") + row.domain);
                folders.push_back(*folder);
            }
        }
        clear_logs();
        for (int start = 0; start < 2; ++start) {
            auto state = create_in(dir.path());
            ASSERT_TRUE(state.has_value()) << state.error().to_text();
            if (start == 1) {
                EXPECT_TRUE(lines_starting("startup: certificate").empty()) << "merged again";
            }
            clear_logs();
            auto db = (*state)->db()->lock();
            auto records = list_certificate_records(*db);
            ASSERT_TRUE(records.has_value());
            std::vector<std::string> kept;
            for (const auto& r : *records)
                kept.push_back(r.domain + " " + r.directory);
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(kept, c.kept);
        }
        for (std::size_t i = 0; i < folders.size(); ++i)
            EXPECT_EQ(read_file(folders[i] / "privkey.pem"), std::string("KEY of ") + c.rows[i].domain);
    }
}

TEST(AppState, ClosesJobLogRowsLeftRunning)
{
    TempDir dir;
    {
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(db->execute_script(
                          "INSERT INTO job_logs (job_type, target, status, started_at) VALUES "
                          "('issue', 'a.example', 'running', '2026-01-01T10:00:00+00:00');"
                          "INSERT INTO job_logs (job_type, target, status, error_code, detail, started_at, finished_at) "
                          "VALUES ('issue', 'b.example', 'completed', NULL, NULL, '2026-01-01T11:00:00+00:00', "
                          "'2026-01-01T11:01:00+00:00');")
                        .has_value());
    }
    clear_logs();
    auto state = create_in(dir.path());
    ASSERT_TRUE(state.has_value()) << state.error().to_text();
    EXPECT_EQ(lines_starting("startup:"), std::vector<std::string>{"WARN startup: closed 1 interrupted job(s)"});

    auto db = (*state)->db()->lock();
    auto rows = db->prepare("SELECT target || '|' || status || '|' || IFNULL(error_code, '-') || '|' || "
                            "IFNULL(detail, '-') || '|' || IFNULL(finished_at, '-') FROM job_logs ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> seen;
    while (*rows->step())
        seen.push_back(rows->column_optional_text(0)->value_or(""));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "a.example|failed|ERR_INTERNAL|" + std::string(k_interrupted_job_detail) +
                            "|2026-01-01T10:00:00+00:00",
                        "b.example|completed|-|-|2026-01-01T11:01:00+00:00"}));
}

TEST(AppState, NoRenewingRowsNoRecoveryLine)
{
    TempDir dir;
    clear_logs();
    ASSERT_TRUE(create_in(dir.path()).has_value());
    EXPECT_TRUE(lines_starting("startup:").empty());
}

TEST(AppState, FailedRepairIsLoggedAndStartGoesOn)
{
    TempDir dir;
    {
        auto db = open_database(dir / "ssl_cert.db");
        ASSERT_TRUE(db.has_value());
        add_certificate(*db, "a.example", CertificateStatus::Renewing);
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse BEFORE UPDATE ON certificates "
                                "BEGIN SELECT RAISE(ABORT, 'repair refused'); END")
                        .has_value());
    }
    clear_logs();
    auto state = create_in(dir.path());
    ASSERT_TRUE(state.has_value()) << state.error().to_text();
    EXPECT_EQ(lines_starting("startup:"),
              std::vector<std::string>{"ERROR startup: failed to recover interrupted renewals: repair refused"});
    auto db = (*state)->db()->lock();
    EXPECT_EQ((**get_certificate_record(*db, 1)).status, CertificateStatus::Renewing);
}

TEST(AppState, DatabaseThatCannotOpenFailsWithDbError)
{
    TempDir dir;
    write_file(dir / "ssl_cert.db", std::string(4096, 'x'));
    clear_logs();
    auto state = create_in(dir.path());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code(), ErrorCode::Db);
    EXPECT_EQ(state.error().message(), "数据库操作失败");
    const std::string text =
        (dir / "ssl_cert.db").string() + ": the database file is damaged and was left as it is (file is not a database)";
    EXPECT_EQ(state.error().detail(), text);
    EXPECT_EQ(lines_starting("DB error:"), std::vector<std::string>{"ERROR DB error: " + text});
}

TEST(AppState, FlagsAreSharedWithTheirHolders)
{
    TempDir dir;
    auto state = create_in(dir.path());
    ASSERT_TRUE(state.has_value());
    auto flag = std::make_shared<Flag>(false);
    (*state)->cancel_flags()->lock()->emplace("job-1", flag);
    auto cancel_flags = (*state)->cancel_flags();
    state = unexpected(BackendError(ErrorCode::Internal, "released"));  // the state goes away
    cancel_flags->lock()->at("job-1")->store(true);
    EXPECT_TRUE(flag->load());
}

// The regular files directly in a folder, by name; none when there is no folder.
using FolderFiles = std::map<std::string, std::string>;

std::optional<FolderFiles> files_in(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    FolderFiles files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = read_file(entry.path());
    return files;
}

void write_files(const fs::path& folder, const FolderFiles& files)
{
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files)
        write_file(folder / name, bytes);
}

// What a kill leaves in the folder at each step of a change, taken from the change itself: the
// folder before it, at each step, and after it.
struct ChangeMoments {
    std::optional<FolderFiles> before;
    std::vector<std::pair<const char*, FolderFiles>> steps;
    FolderFiles after;
};

ChangeMoments moments_of_a_change(const TestChain* old_set, const TestChain& new_set, const std::string& expiry)
{
    TempDir dir;
    const fs::path certs = dir / "certs";
    const fs::path folder = certs / "kept.test@staging";
    ChangeMoments moments;
    if (old_set) {
        EXPECT_TRUE(place_cert_files(certs, "kept.test", AcmeDirectory::staging, old_set->chain_pem,
                                     old_set->leaf_key_pem, std::string_view("pw")));
        write_file(folder / "notes.txt", "mine");
        moments.before = files_in(folder);
    }
    auto staged = stage_cert_files(certs, "kept.test", AcmeDirectory::staging, new_set.chain_pem,
                                   new_set.leaf_key_pem, expiry);
    EXPECT_TRUE(staged);
    auto pfx = build_cert_pfx(new_set.chain_pem, new_set.leaf_key_pem, "pw");
    EXPECT_TRUE(pfx && stage_cert_pfx(*staged, *pfx));
    moments.steps.emplace_back("staged", *files_in(folder));
    auto saved = set_cert_step_hook([&](CertStep step) {
        if (step == CertStep::journaled)
            moments.steps.emplace_back("journaled", *files_in(folder));
        if (step == CertStep::half_swapped)
            moments.steps.emplace_back("half swapped", *files_in(folder));
        if (step == CertStep::swapped)
            moments.steps.emplace_back("swapped", *files_in(folder));
    });
    EXPECT_TRUE(put_staged_cert_files_in_place(*staged));
    set_cert_step_hook(std::move(saved));
    moments.steps.emplace_back("committed", *files_in(folder));
    finish_cert_files(*staged);
    moments.after = *files_in(folder);
    return moments;
}

// What a kill leaves between the steps of a certificate's change, and what the next start makes
// of it: the folder ends holding the files its row describes (the earlier set, or the new one
// once the row has it), with the user's files, and nothing else.
TEST(StartupRecovery, FinishesOrUndoesTheCertificateFolderChangesItFinds)
{
    const TestChain old_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain new_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const std::string new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::system_clock::from_time_t(*first_certificate_not_after(new_set.chain_pem))));
    enum class Row { none, committed, not_committed };
    for (const TestChain* earlier : {&old_set, static_cast<const TestChain*>(nullptr)}) {
        const ChangeMoments moments = moments_of_a_change(earlier, new_set, new_expiry);
        ASSERT_EQ(moments.steps.size(), 5u);
        for (const auto& [step, files] : moments.steps) {
            // The certificates directory may be a link to another disk; it is looked through.
            for (Row row : {Row::none, Row::committed, Row::not_committed})
                for (bool linked : {false, true}) {
                // A row is written only once the set is in place; a renewal always has one, a
                // first issue none until it is written.
                const bool possible = earlier ? row != Row::none : row != Row::not_committed;
                if (!possible || (row == Row::committed && std::string_view(step) == "staged"))
                    continue;
                SCOPED_TRACE(fmt::format("{}, {}, row {}{}", earlier ? "renewal" : "first issue", step,
                                         row == Row::committed ? "written" : "not written",
                                         linked ? ", linked certs/" : ""));
                TempDir dir;
                if (linked) {
                    fs::create_directories(dir / "disk" / "certs");
                    fs::create_directory_symlink(dir / "disk" / "certs", dir / "certs");
                }
                {
                    auto state = create_in(dir.path());
                    ASSERT_TRUE(state);
                    if (row != Row::none) {
                        auto db = (*state)->db()->lock();
                        add_certificate(*db, "kept.test", CertificateStatus::Issued,
                                        row == Row::committed ? new_expiry : "2000-01-01T00:00:00+00:00");
                    }
                }
                const fs::path folder = dir / "certs" / "kept.test@staging";
                write_files(folder, files);
                ASSERT_TRUE(create_in(dir.path()));
                const std::optional<FolderFiles> expected =
                    row == Row::committed ? std::optional<FolderFiles>(moments.after) : moments.before;
                EXPECT_EQ(files_in(folder), expected);
                EXPECT_EQ(fs::is_symlink(dir / "certs"), linked);
            }
        }
    }
}

// A journal that is whole but does not read (a hand edit, a later release, bit rot), or a
// directory of its name, is never taken for one cut off while written: it stays, and so does
// every file beside it, the earlier files kept among them; the folder is refused with a text
// that names the journal and says what to do.
TEST(StartupRecovery, KeepsAJournalItCannotReadAndEveryFileBesideIt)
{
    const TestChain old_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain new_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const std::string new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::system_clock::from_time_t(*first_certificate_not_after(new_set.chain_pem))));
    const ChangeMoments moments = moments_of_a_change(&old_set, new_set, new_expiry);
    const FolderFiles& half_swapped = moments.steps.at(2).second;
    ASSERT_EQ(std::string_view(moments.steps.at(2).first), "half swapped");
    struct Case {
        const char* what;
        std::optional<std::string> journal;  // none: a directory of that name
    };
    const Case cases[] = {
        {"an unknown file name",
         R"({"expires_at":"2027-01-01T00:00:00+00:00","created_dir":false,"files":[{"name":"fullchain.pem","replaced":true,"had_old":true},{"name":"server.key","replaced":true,"had_old":true}]})"},
        {"a value of the wrong type", R"({"expires_at":20270101,"created_dir":false,"files":[]})"},
        {"not an object", "[1,2,3]"},
        {"bytes that do not parse", "{\"expires_at\":\"2027-01-01T00:00:00+00:00\",\x01\xff"},
        {"a directory of that name", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            auto state = create_in(dir.path());
            ASSERT_TRUE(state);
            auto db = (*state)->db()->lock();
            add_certificate(*db, "kept.test", CertificateStatus::Issued, "2000-01-01T00:00:00+00:00");
        }
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "kept.test@staging";
        FolderFiles files = half_swapped;
        files.erase("cert-update.journal.tmp");
        if (c.journal)
            files["cert-update.journal.tmp"] = *c.journal;
        write_files(folder, files);
        if (!c.journal)
            fs::create_directories(folder / "cert-update.journal.tmp");
        ASSERT_TRUE(files.contains("fullchain.pem.old.tmp"));

        auto state = create_in(dir.path());
        ASSERT_TRUE(state);
        EXPECT_EQ(files_in(folder), files);
        auto db = (*state)->db()->lock();
        auto settled = settle_certificate_folder(*db, certs, folder);
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(settled.error().message(), "证书文件的上次更新尚未完成");
        const std::string detail = settled.error().detail().value_or("");
        EXPECT_NE(detail.find((folder / "cert-update.journal.tmp").string()), std::string::npos) << detail;
        EXPECT_NE(detail.find("删除此日志文件"), std::string::npos) << detail;
        EXPECT_EQ(files_in(folder), files);
        EXPECT_EQ(sweep_temporary_files(certs, {}), 0u);
        EXPECT_EQ(files_in(folder), files);
    }
}

// Any `directory` text but "production" names the staging folder, at start-up as everywhere.
TEST(StartupRecovery, ARowWithAnOddDirectoryTextOwnsTheStagingFolder)
{
    const TestChain old_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain new_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const std::string new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::system_clock::from_time_t(*first_certificate_not_after(new_set.chain_pem))));
    const ChangeMoments moments = moments_of_a_change(&old_set, new_set, new_expiry);
    TempDir dir;
    {
        auto state = create_in(dir.path());
        ASSERT_TRUE(state);
        auto db = (*state)->db()->lock();
        add_certificate(*db, "kept.test", CertificateStatus::Issued, new_expiry, "Staging");
    }
    const fs::path folder = dir / "certs" / "kept.test@staging";
    write_files(folder, moments.steps.at(3).second);
    ASSERT_TRUE(create_in(dir.path()));
    EXPECT_EQ(files_in(folder), moments.after);
}

// Under the name earlier releases gave it ("<folder>@deleting") and, for a folder too long for
// that, under its shortened set-aside name, which only the row's folder tells apart.
TEST(StartupRecovery, GivesBackOrRemovesAFolderSetAsideForDeletion)
{
    const std::string long_name = name_of_length(247);  // a 255-byte staging folder
    const std::string other_long_name = name_of_length(247, 'b');
    struct Case {
        std::string domain;
        std::string folder;
        std::string set_aside;
    };
    const Case cases[] = {
        {"kept.test", "kept.test@staging", "kept.test@staging@deleting"},
        {long_name, long_name + "@staging", set_aside_name(long_name + "@staging")},
    };
    for (const Case& c : cases) {
        for (bool row_kept : {true, false}) {
            SCOPED_TRACE(c.set_aside + (row_kept ? ", row still there" : ", row deleted"));
            ASSERT_LE(c.set_aside.size(), 255u);
            TempDir dir;
            {
                auto state = create_in(dir.path());
                ASSERT_TRUE(state);
                auto db = (*state)->db()->lock();
                // Another long name's row, whose set-aside name differs, owns nothing set aside.
                add_certificate(*db, other_long_name.c_str(), CertificateStatus::Issued);
                if (row_kept)
                    add_certificate(*db, c.domain.c_str(), CertificateStatus::Issued);
            }
            const fs::path certs = dir / "certs";
            write_files(certs / c.set_aside, {{"fullchain.pem", "chain"}, {"notes.txt", "mine"}});
            ASSERT_TRUE(create_in(dir.path()));
            EXPECT_FALSE(fs::exists(certs / c.set_aside));
            if (row_kept) {
                EXPECT_EQ(files_in(certs / c.folder), (FolderFiles{{"fullchain.pem", "chain"}, {"notes.txt", "mine"}}));
                EXPECT_EQ(std::distance(fs::directory_iterator(certs), fs::directory_iterator()), 1);
            } else {
                EXPECT_TRUE(fs::is_empty(certs));
            }
        }
    }
}

// Only the names the program gives folders it sets aside are taken for them: folders of the
// user's that merely end in "@deleting" stay as they are.
TEST(StartupRecovery, LeavesFoldersOfTheUsersThatOnlyEndLikeASetAsideOne)
{
    const std::string almost = name_of_length(246).substr(0, 212) + "@" + std::string(33, 'f') + "@deleting";
    ASSERT_EQ(almost.size(), 255u);
    const std::string names[] = {"my@things@deleting", almost};
    TempDir dir;
    ASSERT_TRUE(create_in(dir.path()));
    const fs::path certs = dir / "certs";
    for (const std::string& name : names)
        write_files(certs / name, {{"notes.txt", "mine"}});
    ASSERT_TRUE(create_in(dir.path()));
    for (const std::string& name : names)
        EXPECT_EQ(files_in(certs / name), (FolderFiles{{"notes.txt", "mine"}})) << name;
}

// A save or delete cut off by a kill can leave a provider secret that no row names; the start
// removes those and nothing else, and leaves the vault alone while an import is unfinished.
TEST(StartupRecovery, RemovesProviderSecretsThatNoRowNames)
{
    struct Case {
        const char* name;
        bool import_unfinished;
        bool orphan_removed;
    };
    const Case cases[] = {{"a clean start", false, true}, {"an import's journal left", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string named = "dns_provider:7d3b2c1e-6f1a-4c8e-9b0d-2a4e6f8c0b1d";
        const std::string orphan = "dns_provider:1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
        {
            auto state = create_in(dir.path());
            ASSERT_TRUE(state.has_value());
            for (const auto& name : {named, orphan, std::string("acme_account:staging:a@b.c"), std::string("mine")})
                ASSERT_TRUE((*state)->secrets()->set_secret(name, "v").has_value());
            auto db = (*state)->db()->lock();
            ASSERT_TRUE(insert_provider_record(*db, ProviderKind::Cloudflare, "cf", "{}", named).has_value());
        }
        if (c.import_unfinished)
            write_file(restore_journal_path(dir.path()), "not a journal this version can read");
        auto state = create_in(dir.path());
        ASSERT_TRUE(state.has_value());
        auto names = (*state)->secrets()->secret_names();
        ASSERT_TRUE(names.has_value());
        std::vector<std::string> expected = {"acme_account:staging:a@b.c", orphan, named, "mine"};
        if (c.orphan_removed)
            expected.erase(std::find(expected.begin(), expected.end(), orphan));
        EXPECT_EQ(*names, expected);
    }
}

FolderFiles joined(FolderFiles files, const FolderFiles& more)
{
    files.insert(more.begin(), more.end());
    return files;
}

// A kill of an earlier release, which swapped a staged folder in whole, leaves "<folder>@staged"
// and "<folder>@replaced" beside (or instead of) the folder. The first start after the upgrade
// ends the folder with the set its row describes, the user's files still in it, and no staged
// key left without a row.
class EarlierLayoutRecovery : public ::testing::Test {
protected:
    enum class Row { none, new_set, old_set };
    struct Layout {
        std::optional<FolderFiles> folder;
        std::optional<FolderFiles> staged;
        std::optional<FolderFiles> replaced;
    };

    void SetUp() override
    {
        m_new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
            std::chrono::system_clock::from_time_t(*first_certificate_not_after(m_new_chain.chain_pem))));
        m_old = {{"fullchain.pem", m_old_chain.chain_pem},
                 {"privkey.pem", "old key"},
                 {"cert.pfx", "old pfx"},
                 {"证书说明.txt", "old readme"}};
        m_new = {{"fullchain.pem", m_new_chain.chain_pem},
                 {"privkey.pem", "new key"},
                 {"cert.pfx", "new pfx"},
                 {"证书说明.txt", "new readme"}};
    }

    // Starts once with the layout and the row, and gives what the folder then holds.
    std::optional<FolderFiles> start_with(const Layout& layout, Row row)
    {
        TempDir dir;
        {
            auto state = create_in(dir.path());
            EXPECT_TRUE(state);
            if (row != Row::none) {
                auto db = (*state)->db()->lock();
                add_certificate(*db, "kept.test", CertificateStatus::Issued,
                                row == Row::new_set ? m_new_expiry : "2000-01-01T00:00:00+00:00");
            }
        }
        const fs::path folder = dir / "certs" / "kept.test@staging";
        for (const auto& [path, files] : {std::pair{folder, layout.folder},
                                          std::pair{fs::path(folder.string() + "@staged"), layout.staged},
                                          std::pair{fs::path(folder.string() + "@replaced"), layout.replaced}}) {
            if (files)
                write_files(path, *files);
        }
        EXPECT_TRUE(create_in(dir.path()));
        EXPECT_FALSE(fs::exists(folder.string() + "@staged"));
        EXPECT_FALSE(fs::exists(folder.string() + "@replaced"));
        return files_in(folder);
    }

    const TestChain m_old_chain = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain m_new_chain = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    std::string m_new_expiry;
    FolderFiles m_old;
    FolderFiles m_new;
    const FolderFiles m_user{{"notes.txt", "mine"}};
};

TEST_F(EarlierLayoutRecovery, EndsWithTheSetOfTheRow)
{
    const FolderFiles old_folder = joined(m_old, m_user);
    FolderFiles new_without_pfx = m_new;
    new_without_pfx.erase("cert.pfx");
    const struct {
        const char* name;
        Layout layout;
        Row row;
        std::optional<FolderFiles> expected;
    } cases[] = {
        {"staged only, row written", {std::nullopt, m_new, std::nullopt}, Row::new_set, m_new},
        {"staged only, no row", {std::nullopt, m_new, std::nullopt}, Row::none, std::nullopt},
        {"staged beside the folder, row written", {old_folder, m_new, std::nullopt}, Row::new_set,
         joined(m_new, m_user)},
        {"staged beside the folder, row not written", {old_folder, m_new, std::nullopt}, Row::old_set, old_folder},
        {"staged without cert.pfx, row written", {old_folder, new_without_pfx, std::nullopt}, Row::new_set,
         joined(new_without_pfx, m_user)},
        {"replaced only, folder missing", {std::nullopt, std::nullopt, old_folder}, Row::old_set, old_folder},
        {"staged and replaced, folder missing, row written", {std::nullopt, m_new, old_folder}, Row::new_set,
         joined(m_new, m_user)},
        {"staged and replaced, folder missing, row not written", {std::nullopt, m_new, old_folder}, Row::old_set,
         old_folder},
        {"swapped, replaced left, row written", {m_new, std::nullopt, old_folder}, Row::new_set,
         joined(m_new, m_user)},
        {"staged, folder and a stale replaced, row written",
         {old_folder, m_new, FolderFiles{{"fullchain.pem", "older"}}}, Row::new_set, joined(m_new, m_user)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(start_with(c.layout, c.row), c.expected);
    }
}

// A kill while the staged set goes into the folder is settled the same way at the next start.
TEST_F(EarlierLayoutRecovery, AKillWhileItGoesInPlaceIsFinishedNextTime)
{
    const FolderFiles old_folder = joined(m_old, m_user);
    std::vector<std::pair<CertStep, FolderFiles>> moments;
    {
        TempDir dir;
        const fs::path folder = dir / "certs" / "kept.test@staging";
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (auto files = files_in(folder))
                moments.emplace_back(step, *files);
        });
        {
            auto state = create_in(dir.path());
            ASSERT_TRUE(state);
            auto db = (*state)->db()->lock();
            add_certificate(*db, "kept.test", CertificateStatus::Issued, m_new_expiry);
        }
        write_files(folder, old_folder);
        write_files(folder.string() + "@staged", m_new);
        ASSERT_TRUE(create_in(dir.path()));
        set_cert_step_hook(std::move(saved));
    }
    // The staged set, its journal and the set half in place; and each check of a folder before
    // it is opened, a moment a kill may come at too.
    ASSERT_EQ(std::count_if(moments.begin(), moments.end(),
                            [](const auto& moment) { return moment.first != CertStep::folder_checked; }),
              3);
    for (const auto& [step, files] : moments) {
        SCOPED_TRACE(fmt::format("step {}", static_cast<int>(step)));
        EXPECT_EQ(start_with({files, m_new, std::nullopt}, Row::new_set), joined(m_new, m_user));
    }
}

// The release before this one changed a linked file of the set under the folder's own names:
// its new file went under "<name>.tmp" beside the link and then over the link itself, and the
// earlier file was kept as a second name of what the folder held, so that the kept copy of a
// linked file is a hard link of the user's link. What a kill leaves of that in a folder whose
// fullchain.pem and privkey.pem are relative links to a web server's files in a folder of the
// user's alone (the row still "renewing" until that release wrote it), as that release's own
// driver left it when killed at each step, and what this release makes of it: the links in
// place and the files they lead to wholly old or wholly new (the new set once the row has it)
// with the modes the user gave them, cert.pfx and the readme with them, nothing else left.
TEST(StartupRecovery, SettlesWhatTheEarlierReleaseLeftOfLinkedFiles)
{
    const TestChain old_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain new_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const std::string new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::system_clock::from_time_t(*first_certificate_not_after(new_set.chain_pem))));
    const std::map<std::string, std::pair<std::string, std::string>> contents = {
        {"fullchain.pem", {old_set.chain_pem, new_set.chain_pem}},
        {"privkey.pem", {old_set.leaf_key_pem, new_set.leaf_key_pem}},
        {"cert.pfx", {"earlier pfx", "new pfx"}},
        {"证书说明.txt", {"earlier readme", "new readme"}},
    };
    const std::map<std::string, std::string> linked = {{"fullchain.pem", "site.pem"}, {"privkey.pem", "site.key"}};
    // What the user's web server expects of each linked file.
    const std::map<std::string, fs::perms> modes = {
        {"fullchain.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
        {"privkey.pem", fs::perms::owner_read | fs::perms::owner_write}};
    // How far the earlier release got with each file: staged (the new file beside the earlier
    // name), swapped (the new file over it), or dropped (its kept copy already removed by the
    // finish).
    enum class Reached { staged, swapped, dropped };
    struct Case {
        const char* what;
        std::vector<Reached> files;  // in the set's order
        bool row_written;
    };
    using R = Reached;
    const Case cases[] = {
        {"journaled", {R::staged, R::staged, R::staged, R::staged}, false},
        {"half swapped", {R::swapped, R::staged, R::staged, R::staged}, false},
        {"swapped", {R::swapped, R::swapped, R::swapped, R::swapped}, false},
        {"swapped, row written", {R::swapped, R::swapped, R::swapped, R::swapped}, true},
        {"finishing, row written", {R::dropped, R::swapped, R::swapped, R::swapped}, true},
    };
    const char* order[] = {"fullchain.pem", "privkey.pem", "cert.pfx", "证书说明.txt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            auto state = create_in(dir.path());
            ASSERT_TRUE(state);
            auto db = (*state)->db()->lock();
            add_certificate(*db, "kept.test", c.row_written ? CertificateStatus::Issued : CertificateStatus::Renewing,
                            c.row_written ? new_expiry : "2000-01-01T00:00:00+00:00");
        }
        const fs::path certs = dir / "certs";
        const fs::path folder = certs / "kept.test@staging";
        const fs::path server = dir / "srv";
        fs::create_directories(folder);
        fs::create_directories(server);
        fs::permissions(server, fs::perms::owner_all, fs::perm_options::replace);
        write_file(folder / "notes.txt", "mine");
        json::Json files = json::Json::array();
        for (std::size_t i = 0; i < std::size(order); ++i) {
            const std::string name = order[i];
            const fs::path here = folder / fs::u8path(name);
            const auto& [earlier, fresh] = contents.at(name);
            if (linked.contains(name)) {
                write_file(server / linked.at(name), earlier);
                fs::permissions(server / linked.at(name), modes.at(name), fs::perm_options::replace);
                fs::create_symlink(fs::path("..") / ".." / "srv" / linked.at(name), here);
            } else {
                write_file(here, earlier);
            }
            files.push_back({{"name", name}, {"replaced", true}, {"had_old", true}});
            fs::path kept = here;
            kept += ".old.tmp";
            fs::path temp = here;
            temp += ".tmp";
            // A second name of whatever the folder holds under that name: for a link, the link.
            if (c.files[i] != R::dropped) {
                ASSERT_EQ(::linkat(AT_FDCWD, here.c_str(), AT_FDCWD, kept.c_str(), 0), 0) << name;
            }
            write_file(temp, fresh);
            if (c.files[i] != R::staged)
                fs::rename(temp, here);
        }
        write_file(folder / "cert-update.journal.tmp",
                   json::dump(json::Json{{"expires_at", new_expiry}, {"created_dir", false}, {"files", files}}));

        auto state = create_in(dir.path());
        ASSERT_TRUE(state);
        {
            auto db = (*state)->db()->lock();
            auto settled = settle_certificate_folder(*db, certs, folder);
            EXPECT_TRUE(settled) << settled.error().detail().value_or("");
        }
        for (std::size_t i = 0; i < std::size(order); ++i) {
            const std::string name = order[i];
            SCOPED_TRACE(name);
            const fs::path here = folder / fs::u8path(name);
            const auto& [earlier, fresh] = contents.at(name);
            EXPECT_EQ(read_file(here), c.row_written ? fresh : earlier);
            // A link whose kept copy the earlier release had already removed was lost then.
            const bool link_kept = linked.contains(name) && c.files[i] != R::dropped;
            EXPECT_EQ(fs::is_symlink(here), link_kept);
            if (link_kept) {
                EXPECT_EQ(fs::read_symlink(here), fs::path("..") / ".." / "srv" / linked.at(name));
                EXPECT_EQ(read_file(server / linked.at(name)), c.row_written ? fresh : earlier);
                EXPECT_EQ(fs::symlink_status(server / linked.at(name)).permissions(), modes.at(name));
            }
        }
        EXPECT_EQ(read_file(folder / "notes.txt"), "mine");
        for (const auto& where : {folder, server}) {
            for (const auto& entry : fs::directory_iterator(where))
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        }
    }
}

// A renewal that could build no cert.pfx beside a cert.pfx that is a link of the user's, killed
// at each step of putting its set in place: the next start leaves the earlier set with its link
// when the row was not written, else the new set without cert.pfx, the link gone and the file it
// led to as it was; never a link leading nowhere or a file of the change left behind.
TEST(StartupRecovery, ALinkedCertPfxThatNoNewOneReplacesIsWholeAfterAKillAtEachStep)
{
    const TestChain old_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const TestChain new_set = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    const std::string new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
        std::chrono::system_clock::from_time_t(*first_certificate_not_after(new_set.chain_pem))));
    TempDir prepared;
    const fs::path data = prepared / "data";
    {
        auto state = create_in(data);
        ASSERT_TRUE(state);
        auto db = (*state)->db()->lock();
        add_certificate(*db, "kept.test", CertificateStatus::Issued);
    }
    const fs::path certs = data / "certs";
    const fs::path folder = certs / "kept.test@staging";
    ASSERT_TRUE(place_cert_files(certs, "kept.test", AcmeDirectory::staging, old_set.chain_pem, old_set.leaf_key_pem,
                                 std::string_view("pw")));
    fs::create_directories(prepared / "srv");
    fs::rename(folder / "cert.pfx", prepared / "srv" / "site.pfx");
    // Relative, so that each copy of the folder has its own.
    fs::create_symlink(fs::path("..") / ".." / ".." / "srv" / "site.pfx", folder / "cert.pfx");
    const std::string earlier_pfx = read_file(prepared / "srv" / "site.pfx");

    TempDir snapshots;
    std::vector<std::string> steps;
    auto snapshot = [&](const std::string& name) {
        fs::copy(prepared.path(), snapshots / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        steps.push_back(name);
    };
    auto staged = stage_cert_files(certs, "kept.test", AcmeDirectory::staging, new_set.chain_pem,
                                   new_set.leaf_key_pem, new_expiry);
    ASSERT_TRUE(staged);
    snapshot("staged");
    auto saved = set_cert_step_hook([&](CertStep step) {
        if (step == CertStep::journaled)
            snapshot("journaled");
        if (step == CertStep::half_swapped)
            snapshot("half swapped");
        if (step == CertStep::swapped)
            snapshot("swapped");
    });
    ASSERT_TRUE(put_staged_cert_files_in_place(*staged));
    set_cert_step_hook(std::move(saved));
    ASSERT_EQ(steps.size(), 4u);

    for (const auto& step : steps) {
        for (bool row_written : {false, true}) {
            // A row is written only once the journal is.
            if (row_written && step == "staged")
                continue;
            SCOPED_TRACE(fmt::format("{}, row {}", step, row_written ? "written" : "not written"));
            TempDir run;
            fs::copy(snapshots / step, run.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            if (row_written) {
                auto db = Database::open(run / "data" / "ssl_cert.db", OpenMode::ReadWriteCreate);
                ASSERT_TRUE(db);
                ASSERT_TRUE(db->execute("UPDATE certificates SET expires_at='" + new_expiry + "'"));
            }
            ASSERT_TRUE(create_in(run / "data"));
            const fs::path here = run / "data" / "certs" / "kept.test@staging";
            EXPECT_EQ(read_file(here / "fullchain.pem"), row_written ? new_set.chain_pem : old_set.chain_pem);
            EXPECT_EQ(read_file(here / "privkey.pem"), row_written ? new_set.leaf_key_pem : old_set.leaf_key_pem);
            const auto pfx = fs::symlink_status(here / "cert.pfx");
            if (row_written) {
                EXPECT_FALSE(fs::exists(pfx));
            } else {
                EXPECT_TRUE(fs::is_symlink(pfx));
                EXPECT_EQ(read_file(here / "cert.pfx"), earlier_pfx);
            }
            EXPECT_EQ(read_file(run / "srv" / "site.pfx"), earlier_pfx);
            for (const auto& where : {here, run / "srv"}) {
                for (const auto& entry : fs::directory_iterator(where))
                    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
            }
        }
    }
}

// A long staging name's folder under the name an earlier release gave it ("<head>.<hex>@staging"),
// alone, or beside one under today's name ("<head>@<hex>@staging"), where the release before this
// one, started again after it, renewed the certificate into its own name. A start ends with the
// set the row describes under today's name, nothing left of the other, and the row's paths naming
// the files there; so does the next start after a kill at each of its renames.
class EarlierFolderName : public ::testing::Test {
protected:
    struct Layout {
        std::optional<FolderFiles> earlier;
        std::optional<FolderFiles> present;
        // Today's folder set aside, as a start leaves it when killed before the earlier one took
        // its name.
        std::optional<FolderFiles> present_aside;
        // The row names the files under the earlier name (as written before the rename), else
        // under today's.
        bool row_names_earlier = true;
    };

    void SetUp() override
    {
        m_new_expiry = format_rfc3339_utc(std::chrono::time_point_cast<SystemTime::duration>(
            std::chrono::system_clock::from_time_t(*first_certificate_not_after(m_new_chain.chain_pem))));
        const TestAuthority authority("Older Test CA");
        TestCertificate older{"kept.test"};
        older.not_after = std::chrono::hours(24 * 30);
        m_old = {{"fullchain.pem", authority.issue(m_new_chain.leaf_key_pem, older)},
                 {"privkey.pem", "old key"},
                 {"cert.pfx", "old pfx"}};
        m_new = {{"fullchain.pem", m_new_chain.chain_pem}, {"privkey.pem", "new key"}, {"cert.pfx", "new pfx"}};
    }

    fs::path earlier_dir(const fs::path& data) const
    {
        return data / "certs" / *earlier_folder_name(m_domain, AcmeDirectory::staging);
    }
    fs::path present_dir(const fs::path& data) const
    {
        return *cert_dir_for_domain(data / "certs", m_domain, AcmeDirectory::staging);
    }

    void prepare(const fs::path& data, const Layout& layout) const
    {
        {
            auto state = create_in(data);
            ASSERT_TRUE(state);
            const fs::path named = layout.row_names_earlier ? earlier_dir(data) : present_dir(data);
            CertificateRecord r;
            r.domain = m_domain;
            r.challenge_type = "http01";
            r.directory = "staging";
            r.cert_chain_path = path_text(named / "fullchain.pem");
            r.private_key_path = path_text(named / "privkey.pem");
            r.issued_at = "2026-01-01T00:00:00+00:00";
            r.expires_at = m_new_expiry;
            auto db = (*state)->db()->lock();
            ASSERT_TRUE(insert_certificate_record(*db, r));
        }
        for (const auto& [folder, files] : {std::pair{earlier_dir(data), layout.earlier},
                                            std::pair{present_dir(data), layout.present},
                                            std::pair{data / "certs" / set_aside_name(present_dir(data).filename().string()),
                                                      layout.present_aside}}) {
            if (files)
                write_files(folder, *files);
        }
    }

    // After a start: the new set under today's name and nothing else in certs/, the row naming
    // the files there.
    void expect_settled(const fs::path& data) const
    {
        const fs::path present = present_dir(data);
        EXPECT_EQ(files_in(present), m_new);
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(data / "certs"))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{present.filename().string()});
        auto state = create_in(data);
        ASSERT_TRUE(state);
        auto db = (*state)->db()->lock();
        auto rows = list_certificate_records(*db);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().cert_chain_path, path_text(present / "fullchain.pem"));
        EXPECT_EQ(rows->front().private_key_path, path_text(present / "privkey.pem"));
        EXPECT_EQ(read_file(rows->front().cert_chain_path), m_new_chain.chain_pem);
    }

    const std::string m_domain = name_of_length(253, 'l');
    const TestChain m_new_chain = make_test_chain(1, TestKeyType::ec_p384, "kept.test");
    std::string m_new_expiry;
    FolderFiles m_old;
    FolderFiles m_new;
};

TEST_F(EarlierFolderName, TheRowsSetTakesTodaysNameAndTheRowFollowsIt)
{
    const struct {
        const char* name;
        Layout layout;
    } cases[] = {
        {"the earlier name only", {m_new, std::nullopt, std::nullopt}},
        {"renamed, the row not yet following", {std::nullopt, m_new, std::nullopt}},
        {"both, the earlier holds the row's set", {m_new, m_old, std::nullopt}},
        {"both, today's holds the row's set", {m_old, m_new, std::nullopt}},
        {"both, today's holds the row's set, the row naming it", {m_old, m_new, std::nullopt, false}},
        {"today's set aside, the earlier not yet renamed", {m_new, std::nullopt, m_old}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        prepare(dir.path(), c.layout);
        ASSERT_TRUE(create_in(dir.path()));
        expect_settled(dir.path());
    }
}

TEST_F(EarlierFolderName, AKillAfterEachRenameIsFinishedByTheNextStart)
{
    const struct {
        const char* name;
        Layout layout;
        std::size_t renames;
    } cases[] = {
        {"the earlier name only", {m_new, std::nullopt, std::nullopt}, 1},
        {"both, the earlier holds the row's set", {m_new, m_old, std::nullopt}, 2},
        {"both, today's holds the row's set", {m_old, m_new, std::nullopt}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir prepared;
        prepare(prepared.path(), c.layout);
        // What a kill leaves after each rename: the data folder as it is at that moment.
        TempDir snapshots;
        std::vector<fs::path> moments;
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (step != CertStep::folder_renamed)
                return;
            moments.push_back(snapshots / std::to_string(moments.size()));
            fs::copy(prepared.path(), moments.back(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        });
        ASSERT_TRUE(create_in(prepared.path()));
        set_cert_step_hook(std::move(saved));
        expect_settled(prepared.path());
        ASSERT_EQ(moments.size(), c.renames);
        for (std::size_t i = 0; i < moments.size(); ++i) {
            SCOPED_TRACE(fmt::format("killed after rename {}", i + 1));
            ASSERT_TRUE(create_in(moments[i]));
            expect_settled(moments[i]);
        }
    }
}

// Where neither folder holds the row's certificate, which to keep is not known: both stay, and
// the row keeps naming the folder it named.
TEST_F(EarlierFolderName, BothStayWhenNeitherHoldsTheRowsSet)
{
    TempDir dir;
    FolderFiles other = m_old;
    other["privkey.pem"] = "other key";
    prepare(dir.path(), {m_old, other, std::nullopt});
    ASSERT_TRUE(create_in(dir.path()));
    EXPECT_EQ(files_in(earlier_dir(dir.path())), m_old);
    EXPECT_EQ(files_in(present_dir(dir.path())), other);
    auto state = create_in(dir.path());
    ASSERT_TRUE(state);
    auto db = (*state)->db()->lock();
    auto rows = list_certificate_records(*db);
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ(rows->front().cert_chain_path, path_text(earlier_dir(dir.path()) / "fullchain.pem"));
}

}  // namespace
}  // namespace ombri::test
