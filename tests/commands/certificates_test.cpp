#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "acme/runner.hpp"
#include "cert/files.hpp"
#include "commands/certificates.hpp"
#include "commands/renewal.hpp"
#include "commands/renewal_fixture.hpp"
#include "lib/startup_recovery.hpp"
#include "storage/providers.hpp"
#include "support/cert_files.hpp"
#include "support/immutable_dir.hpp"
#include "support/long_names.hpp"
#include "support/step_hold.hpp"
#include "support/test_pki.hpp"
#include "support/unprivileged.hpp"

namespace ombri::test {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
namespace fs = std::filesystem;

// A folder bound over by another (a mount point: its rename fails with EBUSY) while it lives.
class BindMount {
public:
    BindMount(const fs::path& source, const fs::path& target) : m_target(target)
    {
        m_mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (m_mounted)
            ::umount2(m_target.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return m_mounted; }

private:
    fs::path m_target;
    bool m_mounted = false;
};

using test::Immutable;

// A step hook that notes every step in `steps` and, at the `swap_at`-th, moves `replaced` to
// `moved` (when it is there) and puts a link to `target` in its place.
CertStepHook swapping_at(std::vector<CertStep>& steps, std::optional<std::size_t> swap_at, const fs::path& replaced,
                         const fs::path& moved, const fs::path& target)
{
    return [&steps, swap_at, replaced, moved, target](CertStep step) {
        if (swap_at && steps.size() == *swap_at) {
            std::error_code ec;
            fs::rename(replaced, moved, ec);
            fs::create_directory_symlink(target, replaced);
        }
        steps.push_back(step);
    };
}

constexpr std::string_view k_own_files[] = {k_fullchain_file, k_privkey_file, k_pfx_file, k_readme_file};

void write_own_files(const fs::path& dir)
{
    for (std::string_view name : k_own_files)
        std::ofstream(dir / fs::u8path(name)) << "x";
}

struct CertificateCommands : RenewalFixture {
    // A failed issue of `domain` a minute ago: the next start is inside the cool-down.
    void recent_failure(const std::string& domain)
    {
        const std::string at = format_rfc3339_utc(system_now() - seconds(60));
        sql(fmt::format("INSERT INTO job_logs (job_type, target, status, error_code, started_at, finished_at) "
                        "VALUES ('issue', '{}', 'failed', 'ERR_VALIDATION_FAILED', '{}', '{}');",
                        domain, at, at));
    }

    Result<std::string> renew(std::int64_t id) { return renew_now(*state, services(gated_runner()), id); }

    // From now on the certificates' status writes that match `when` fail as on a full disk, until
    // disk_freed().
    void disk_full(std::string_view when)
    {
        sql(fmt::format("CREATE TEMP TRIGGER disk_full BEFORE UPDATE OF status ON certificates WHEN {} "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                        when));
    }
    void disk_freed() { sql("DROP TRIGGER disk_full;"); }
};

TEST_F(CertificateCommands, UnknownIdsAndAnEmptyTable)
{
    clear_logs();
    EXPECT_EQ(list_certificates(*state)->text, "[]");
    auto one = get_certificate(*state, 42);
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->has_value());
    EXPECT_TRUE(delete_certificate(*state, 42).has_value());
    EXPECT_TRUE(get_logs(1000).empty());
    auto renewed = renew(42);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code(), ErrorCode::Db);
    EXPECT_EQ(renewed.error().message(), "证书不存在");
    EXPECT_FALSE(renewed.error().detail());
}

TEST_F(CertificateCommands, ListIsNewestFirstAndViewsAreTheStoredRows)
{
    const auto older = add_certificate({.domain = "old.shop.test"});
    sql("UPDATE certificates SET created_at='2020-01-01 00:00:00' WHERE id=" + std::to_string(older));
    const auto newer = add_certificate({.domain = "new.shop.test", .expires_in = hours(12)});
    auto answer = list_certificates(*state);
    ASSERT_TRUE(answer);
    auto list = json::parse(answer->text);
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], newer);
    EXPECT_EQ((*list)[1]["id"], older);
    // An issued row with less than a day left is still valid until its end.
    EXPECT_EQ((*list)[0]["status"], "issued");
    EXPECT_EQ((*list)[0]["days_remaining"], 0);
    EXPECT_EQ((*list)[1]["status"], "issued");
    auto one = get_certificate(*state, older);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(json::dump(to_json(**one)), json::dump((*list)[1]));
}

// A Chinese name is stored and sent in its ASCII form, and read by a person in its own: the list
// and the single view give both.
TEST_F(CertificateCommands, ViewsShowChineseNamesInTheirOwnForm)
{
    const auto id = add_certificate({.domain = "xn--czrs0t.walk.test", .alt_names = {"www.xn--czrs0t.walk.test", "api.walk.test"}});
    auto answer = list_certificates(*state);
    ASSERT_TRUE(answer);
    auto list = json::parse(answer->text);
    ASSERT_TRUE(list && list->size() == 1u);
    const json::Json& row = (*list)[0];
    EXPECT_EQ(row["domain"], "xn--czrs0t.walk.test");
    EXPECT_EQ(row["display_domain"], "商店.walk.test");
    EXPECT_EQ(row["alt_names"], json::Json::array({"www.xn--czrs0t.walk.test", "api.walk.test"}));
    EXPECT_EQ(row["display_alt_names"], json::Json::array({"www.商店.walk.test", "api.walk.test"}));
    auto one = get_certificate(*state, id);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(json::dump(to_json(**one)), json::dump(row));
}

TEST_F(CertificateCommands, DeleteRemovesTheRowAndItsDirectory)
{
    const auto id = add_certificate({.domain = "gone.shop.test"});
    const auto kept = add_certificate({.domain = "kept.shop.test"});
    const auto dir = *cert_dir_for_domain(state->certs_dir(), "gone.shop.test", AcmeDirectory::production);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fullchain.pem") << "x";
    const auto other = *cert_dir_for_domain(state->certs_dir(), "kept.shop.test", AcmeDirectory::production);
    std::filesystem::create_directories(other);

    ASSERT_TRUE(delete_certificate(*state, id).has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(row(kept).domain, "kept.shop.test");
    EXPECT_TRUE(log_has(fmt::format("certificate deleted: id={} domain=gone.shop.test", id)));
}

TEST_F(CertificateCommands, DeleteAnswersSuccessWhenTheFilesCannotBeRemoved)
{
    const auto id = add_certificate({.domain = "locked.shop.test"});
    const auto dir = *cert_dir_for_domain(state->certs_dir(), "locked.shop.test", AcmeDirectory::production);
    std::filesystem::create_directories(dir / "inner");
    std::ofstream(dir / "inner" / "file") << "x";
    // The child below runs without root rights (which ignore permissions) on the same files.
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(dir_path()))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_path(), fs::perms::all, fs::perm_options::add);
    // Entries that cannot be removed, as while another program holds the folder.
    fs::permissions(dir / "inner", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    auto report = run_unprivileged([&]() -> std::string {
        auto own = open_app_state(dir_path(), "linux", false, std::make_shared<FakeDataProtection>());
        if (!own)
            return "no state";
        clear_logs();
        if (!delete_certificate(**own, id))
            return "failed";
        for (const auto& entry : get_logs(1000))
            if (entry.level == "ERROR" && entry.msg.rfind("failed to remove cert files for locked.shop.test: ", 0) == 0)
                // The OS error's text, not the program's own message for the user.
                return entry.msg.find("无法删除证书目录") == std::string::npos ? "logged" : "logged without the OS text";
        return "not logged";
    });
    // What could not be removed stays set aside, where the next start removes it once it can.
    fs::path aside = dir;
    aside += "@deleting";
    fs::permissions(aside / "inner", fs::perms::owner_all);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "logged");
    EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
    EXPECT_TRUE(fs::exists(aside / "inner" / "file"));
    EXPECT_FALSE(fs::exists(dir));
}

// Certificates whose folder names lie at the edges of the 255-byte limit of a file name: the
// longest that has room for "@deleting" after it (246), the shortest that has not (247), the
// longest production one (253, a name as long as the rules take) and the longest staging one
// (255); and a staging name as long as the rules take, whose folder is a shortened one.
struct LongFolderCase {
    std::size_t domain_bytes;
    const char* directory;
    std::size_t folder_bytes;
};
constexpr LongFolderCase k_long_folder_cases[] = {
    {246, "production", 246}, {247, "production", 247}, {253, "production", 253}, {238, "staging", 246},
    {239, "staging", 247},    {245, "staging", 253},    {247, "staging", 255},    {253, "staging", 246},
};

struct LongFolderCertificate {
    std::int64_t id = 0;
    std::string domain;
    fs::path folder;
};

// The row and the files of the case's certificate, as an issuance leaves them.
LongFolderCertificate add_long_folder_certificate(CertificateCommands& t, const LongFolderCase& c)
{
    static const TestChain chain = make_test_chain(2, TestKeyType::ec_p384);
    LongFolderCertificate cert;
    cert.domain = name_of_length(c.domain_bytes);
    const AcmeDirectory directory = acme_directory_of(c.directory);
    cert.id = t.add_certificate({.domain = cert.domain, .directory = c.directory});
    cert.folder = *cert_dir_for_domain(t.state->certs_dir(), cert.domain, directory);
    EXPECT_EQ(cert.folder.filename().string().size(), c.folder_bytes);
    auto placed = place_cert_files(t.state->certs_dir(), cert.domain, directory, chain.chain_pem, chain.leaf_key_pem,
                                   "804791");
    EXPECT_TRUE(placed) << placed.error().to_text() << placed.error().detail().value_or("");
    std::ofstream(cert.folder / "notes.txt") << "mine";
    return cert;
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST_F(CertificateCommands, DeleteRemovesTheFolderOfANameAtEachEdgeOfTheFileNameLimit)
{
    for (const LongFolderCase& c : k_long_folder_cases) {
        SCOPED_TRACE(fmt::format("{}-byte {} name", c.domain_bytes, c.directory));
        const LongFolderCertificate cert = add_long_folder_certificate(*this, c);
        ASSERT_TRUE(fs::exists(cert.folder / "privkey.pem"));
        auto deleted = delete_certificate(*state, cert.id);
        ASSERT_TRUE(deleted) << deleted.error().to_text() << deleted.error().detail().value_or("");
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(cert.id)), "0");
        EXPECT_FALSE(fs::exists(cert.folder));
        EXPECT_EQ(names_in(state->certs_dir()), std::vector<std::string>{});
        EXPECT_FALSE(log_has("failed to remove cert files for " + cert.domain));
    }
}

// When the row cannot be deleted, the folder set aside gets its own name back, whichever name it
// was set aside under, with every file in it.
TEST_F(CertificateCommands, AFailedRowDeleteGivesBackTheFolderOfANameAtEachEdgeOfTheFileNameLimit)
{
    sql("CREATE TEMP TRIGGER row_kept BEFORE DELETE ON certificates "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    for (const LongFolderCase& c : k_long_folder_cases) {
        SCOPED_TRACE(fmt::format("{}-byte {} name", c.domain_bytes, c.directory));
        const LongFolderCertificate cert = add_long_folder_certificate(*this, c);
        const std::string key = read_file(cert.folder / "privkey.pem");
        ASSERT_FALSE(delete_certificate(*state, cert.id));
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(cert.id)), "1");
        EXPECT_EQ(read_file(cert.folder / "privkey.pem"), key);
        EXPECT_EQ(read_file(cert.folder / "notes.txt"), "mine");
        EXPECT_TRUE(fs::exists(cert.folder / "fullchain.pem"));
        EXPECT_TRUE(fs::exists(cert.folder / "cert.pfx"));
        EXPECT_EQ(names_in(state->certs_dir()), std::vector<std::string>{cert.folder.filename().string()});
        fs::remove_all(cert.folder);
    }
}

TEST_F(CertificateCommands, RenewNowMarksRenewingAndStartsARenewalOfThatCertificate)
{
    const auto id = add_certificate({.domain = "shop.test", .alt_names = {"www.shop.test"}});
    sql("UPDATE certificates SET last_error='earlier' WHERE id=" + std::to_string(id));
    auto job = renew(id);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
    // The last failure stays until this renewal has an outcome of its own.
    EXPECT_EQ(row(id).last_error, "earlier");
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 1; }));
    EXPECT_EQ(seen[0].job_id, *job);
    EXPECT_EQ(seen[0].cert_id, id);
    EXPECT_EQ(seen[0].request.domain, "shop.test");
    EXPECT_EQ(seen[0].request.alt_names, std::vector<std::string>{"www.shop.test"});
    EXPECT_EQ(seen[0].request.directory, "production");
    EXPECT_EQ(seen[0].request.contact_email, "owner@shop.test");
    EXPECT_TRUE(log_has(fmt::format("renew_now: cert={} domain=shop.test job={}", id, *job)));

    // A second press while it runs changes nothing.
    auto again = renew(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::DuplicateCert);
    EXPECT_EQ(again.error().message(), "该证书正在续期中，请稍候");
    EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
}

TEST_F(CertificateCommands, RenewNowBuildsTheRequestOfTheRow)
{
    const auto provider = [&] {
        auto db = state->db()->lock();
        return *insert_provider_record(*db, ProviderKind::Cloudflare, "cf", "{}", "dns_provider:x");
    }();
    set_setting("contact_email", "fallback@shop.test");
    struct Case {
        const char* name;
        CertSpec spec;
        bool manual;
        std::optional<std::int64_t> provider;
        const char* contact;
    };
    const Case cases[] = {
        {"manual dns", {.domain = "a.test", .challenge_type = "dns01"}, true, std::nullopt, "owner@shop.test"},
        {"blank contact", {.domain = "b.test", .contact_email = std::string(" \t ")}, false, std::nullopt,
         "fallback@shop.test"},
        {"no contact", {.domain = "c.test", .contact_email = std::nullopt}, false, std::nullopt, "fallback@shop.test"},
        {"padded contact kept as stored",
         {.domain = "d.test", .contact_email = std::string(" me@d.test ")},
         false,
         std::nullopt,
         " me@d.test "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add_certificate(c.spec);
        auto db = state->db()->lock();
        auto req = renewal_request(*db, row_locked(*db, id), is_manual_dns(row_locked(*db, id)));
        EXPECT_EQ(req.dns_manual, c.manual);
        EXPECT_EQ(req.provider_id, c.provider);
        EXPECT_EQ(req.contact_email, c.contact);
    }
    // A dns01 certificate with a provider renews through it, not by hand.
    const auto automatic = add_certificate({.domain = "e.test", .challenge_type = "dns01", .provider_id = provider});
    auto db = state->db()->lock();
    const auto record = row_locked(*db, automatic);
    EXPECT_FALSE(is_manual_dns(record));
    auto req = renewal_request(*db, record, false);
    EXPECT_EQ(req.provider_id, provider);
    EXPECT_FALSE(req.dns_manual);
}

TEST_F(CertificateCommands, RenewNowWithoutTheContactSettingUsesTheEmptyText)
{
    const auto id = add_certificate({.domain = "b.test", .contact_email = std::string("  ")});
    sql("DELETE FROM settings WHERE key='contact_email'");
    auto db = state->db()->lock();
    EXPECT_EQ(renewal_request(*db, row_locked(*db, id), false).contact_email, "");
}

// A start that is refused gives the certificate back the status it had, not always "issued".
TEST_F(CertificateCommands, ARefusedStartRestoresThePreviousStatusWithTheReason)
{
    for (auto status : {CertificateStatus::Issued, CertificateStatus::Failed, CertificateStatus::Expired,
                        CertificateStatus::Revoked}) {
        SCOPED_TRACE(std::string(certificate_status_name(status)));
        const std::string domain = fmt::format("{}.shop.test", certificate_status_name(status));
        const auto id = add_certificate({.domain = domain, .status = status});
        // A new certificate of the same name is being issued.
        state->jobs()->lock()->insert_or_assign(domain, initial_job_status(domain, domain, std::nullopt));
        auto job = renew(id);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().code(), ErrorCode::DuplicateCert);
        EXPECT_EQ(job.error().message(), "该域名已有申请/续期任务进行中，请稍候");
        EXPECT_EQ(row(id).status, status);
        EXPECT_EQ(row(id).last_error, "该域名已有申请/续期任务进行中，请稍候");
    }
    EXPECT_EQ(job_count(), 4u);
}

// The cool-down follows a failure that the row shows; the refusal says how long it lasts and
// leaves that failure readable, as the refusal of a renewal already running does.
TEST_F(CertificateCommands, ACoolDownRefusalLeavesTheLastErrorAsItWas)
{
    for (auto status : {CertificateStatus::Issued, CertificateStatus::Failed}) {
        SCOPED_TRACE(std::string(certificate_status_name(status)));
        const std::string domain = fmt::format("{}.shop.test", certificate_status_name(status));
        const auto id = add_certificate({.domain = domain, .status = status});
        sql(fmt::format("UPDATE certificates SET last_error='ERR_VALIDATION_FAILED: 验证失败' WHERE id={}", id));
        recent_failure(domain);
        auto job = renew(id);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().code(), ErrorCode::CoolDown);
        EXPECT_EQ(job.error().message(), "申请过于频繁，请 10 分钟后再试");
        EXPECT_EQ(job.error().detail(), "请 9 分钟后再试");
        EXPECT_EQ(row(id).status, status);
        EXPECT_EQ(row(id).last_error, "ERR_VALIDATION_FAILED: 验证失败");
    }
    EXPECT_EQ(job_count(), 0u);
}

// Renewing with the names that could be read would drop the others from the certificate.
TEST_F(CertificateCommands, UnreadableAlternativeNamesAreNeverRenewedWithFewerNames)
{
    for (const char* stored : {"not json", R"(["www.shop.test", 7])", R"({"names": []})"}) {
        SCOPED_TRACE(stored);
        const auto id = add_certificate({.domain = "shop.test", .alt_names = {"www.shop.test"}});
        auto stmt_sql = fmt::format("UPDATE certificates SET alt_names='{}' WHERE id={}", stored, id);
        sql(stmt_sql);
        auto job = renew(id);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().code(), ErrorCode::Db);
        EXPECT_EQ(job.error().message(), k_unreadable_alt_names);
        EXPECT_EQ(row(id).status, CertificateStatus::Issued);
        sql("DELETE FROM certificates");
    }
    runtime.wait_idle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(CertificateCommands, DeleteIsRefusedWhileTheCertificateRenews)
{
    const auto id = add_certificate({.domain = "busy.shop.test"});
    const auto dir = *cert_dir_for_domain(state->certs_dir(), "busy.shop.test", AcmeDirectory::production);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fullchain.pem") << "x";
    auto job = renew(id);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 1; }));

    auto expect_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        auto refused = delete_certificate(*state, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::DuplicateCert);
        EXPECT_EQ(refused.error().message(), k_delete_while_renewing);
        // The page shows the detail beside the code's own text.
        EXPECT_EQ(refused.error().detail(), k_delete_while_renewing);
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "1");
        EXPECT_TRUE(std::filesystem::exists(dir / "fullchain.pem"));
    };
    expect_refused("renewing");
    // The moment after the job has written its row and before it has ended.
    sql("UPDATE certificates SET status='issued' WHERE id=" + std::to_string(id));
    expect_refused("the job still running");

    gate.open();
    ASSERT_TRUE(eventually([&] { return status_of(*job) && status_of(*job)->state == JobState::Completed; }));
    EXPECT_TRUE(delete_certificate(*state, id).has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
    EXPECT_FALSE(std::filesystem::exists(dir));
    std::filesystem::path aside = dir;
    aside += "@deleting";
    EXPECT_FALSE(std::filesystem::exists(aside));
}

// A new issuance of the same name from the same directory writes into the folder of an older row
// of that name: deleting the older row meanwhile would take the folder away under the job. An
// issuance of the name from the other directory has a folder of its own.
TEST_F(CertificateCommands, DeleteIsRefusedWhileANewIssuanceOfItsNameRuns)
{
    struct Case {
        const char* name;
        const char* job_domain;
        std::optional<std::string> job_directory;
        bool refused;
    };
    const Case cases[] = {
        {"the name from the row's directory", "again.shop.test", "production", true},
        {"the name, its directory not known", "again.shop.test", std::nullopt, true},
        {"the name from the staging directory", "again.shop.test", "staging", false},
        {"another name", "other.shop.test", "production", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add_certificate({.domain = "again.shop.test"});
        const std::string job_id = std::string("issue-") + c.name;
        {
            JobStatus running = initial_job_status(job_id, c.job_domain, std::nullopt, c.job_directory);
            running.state = JobState::Running;
            state->jobs()->lock()->insert_or_assign(job_id, running);
        }
        auto deleted = delete_certificate(*state, id);
        ASSERT_EQ(!deleted, c.refused);
        if (c.refused) {
            EXPECT_EQ(deleted.error().message(), k_delete_while_issuing);
            EXPECT_EQ(deleted.error().detail(), k_delete_while_issuing);
            (*state->jobs()->lock())[job_id].state = JobState::Failed;
            EXPECT_TRUE(delete_certificate(*state, id).has_value());
        }
        state->jobs()->lock()->erase(job_id);
    }
}

// A folder that keeps its name when it is set aside (a mount point, an immutable folder): the
// delete never answers ok while the key stays without its row.
TEST_F(CertificateCommands, DeleteOfAFolderThatCannotBeSetAside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting and the immutable flag need root";
    {
        SCOPED_TRACE("a mount point loses the program's own files and keeps the rest");
        const auto id = add_certificate({.domain = "mounted.shop.test"});
        const auto dir = *cert_dir_for_domain(state->certs_dir(), "mounted.shop.test", AcmeDirectory::production);
        const fs::path elsewhere = dir_path() / "elsewhere";
        fs::create_directories(dir);
        fs::create_directories(elsewhere);
        BindMount mount(elsewhere, dir);
        if (!mount.mounted())
            GTEST_SKIP() << "bind mounts are not allowed here";
        write_own_files(dir);
        std::ofstream(dir / "notes.txt") << "mine";
        std::ofstream(dir / "privkey.pem.tmp") << "half";
        clear_logs();
        ASSERT_TRUE(delete_certificate(*state, id).has_value());
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
        for (std::string_view name : k_own_files)
            EXPECT_FALSE(fs::exists(dir / fs::u8path(name))) << name;
        EXPECT_FALSE(fs::exists(dir / "privkey.pem.tmp"));
        EXPECT_TRUE(fs::exists(dir / "notes.txt"));
        EXPECT_TRUE(log_has(fmt::format("certificate deleted: id={} domain=mounted.shop.test", id)));
    }
    {
        SCOPED_TRACE("an immutable folder refuses the delete and keeps the row");
        const auto id = add_certificate({.domain = "frozen.shop.test"});
        const auto dir = *cert_dir_for_domain(state->certs_dir(), "frozen.shop.test", AcmeDirectory::production);
        fs::create_directories(dir);
        write_own_files(dir);
        Immutable frozen(dir);
        if (!frozen.set(true))
            GTEST_SKIP() << "this file system takes no immutable flag";
        auto refused = delete_certificate(*state, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(refused.error().message(), k_delete_files_not_removed);
        ASSERT_TRUE(refused.error().detail());
        EXPECT_NE(refused.error().detail()->find((dir / "privkey.pem").string()), std::string::npos)
            << *refused.error().detail();
        EXPECT_EQ(row(id).domain, "frozen.shop.test");
        for (std::string_view name : k_own_files)
            EXPECT_TRUE(fs::exists(dir / fs::u8path(name))) << name;
    }
}

// A folder that is a link to where a web server reads: the delete removes the program's files
// where the link points (setting the link aside would leave the key there) and keeps the link and
// everything else the user put there.
TEST_F(CertificateCommands, DeleteOfALinkedFolderRemovesTheFilesWhereItPoints)
{
    const auto id = add_certificate({.domain = "linked.shop.test"});
    const auto dir = *cert_dir_for_domain(state->certs_dir(), "linked.shop.test", AcmeDirectory::production);
    const fs::path target = dir_path() / "web-server-certs";
    fs::create_directories(target);
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(target, dir);
    write_own_files(dir);
    std::ofstream(target / "notes.txt") << "mine";
    std::ofstream(target / "privkey.pem.old.tmp") << "kept";
    ASSERT_TRUE(delete_certificate(*state, id).has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
    for (std::string_view name : k_own_files)
        EXPECT_FALSE(fs::exists(target / fs::u8path(name))) << name;
    EXPECT_FALSE(fs::exists(target / "privkey.pem.old.tmp"));
    EXPECT_TRUE(fs::exists(target / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(dir));
}

// A folder linked to where another certificate's folder is: deleting it would empty the other's
// folder. The delete is refused, with a text that names both folders, and both certificates keep
// their rows and files; the same whether it is the link or the folder the link leads to.
TEST_F(CertificateCommands, DeleteOfAFolderLinkedToAnotherCertificatesIsRefused)
{
    const auto first = add_certificate({.domain = "a.shop.test"});
    const auto second = add_certificate({.domain = "b.shop.test"});
    const auto a = *cert_dir_for_domain(state->certs_dir(), "a.shop.test", AcmeDirectory::production);
    const auto b = *cert_dir_for_domain(state->certs_dir(), "b.shop.test", AcmeDirectory::production);
    fs::create_directories(b);
    write_own_files(b);
    fs::create_directory_symlink(b, a);
    for (const auto id : {first, second}) {
        SCOPED_TRACE(id);
        auto refused = delete_certificate(*state, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::CertWrite);
        EXPECT_EQ(refused.error().message(), "证书目录是无法安全更新的链接");
        const std::string detail = refused.error().detail().value_or("");
        EXPECT_NE(detail.find(a.string()), std::string::npos) << detail;
        EXPECT_NE(detail.find(b.string()), std::string::npos) << detail;
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "1");
        for (std::string_view name : k_own_files)
            EXPECT_TRUE(fs::exists(b / fs::u8path(name))) << name;
        EXPECT_TRUE(fs::is_symlink(a));
    }
}

// The certificate's folder replaced by a link to another certificate's folder while it is
// deleted, at each moment between the folder's check and what the delete moves or removes, for
// a folder that is set aside and for one linked to a web server's folder, whose files go in
// place: the other folder keeps every file, and the row goes only with the files it owned.
TEST_F(CertificateCommands, AFolderReplacedByALinkWhileItIsDeletedLeavesTheOtherFolderAsItWas)
{
    const auto other = add_certificate({.domain = "b.shop.test"});
    const auto a = *cert_dir_for_domain(state->certs_dir(), "a.shop.test", AcmeDirectory::production);
    const auto b = *cert_dir_for_domain(state->certs_dir(), "b.shop.test", AcmeDirectory::production);
    const fs::path served = dir_path() / "web-server-certs";
    const fs::path moved = a.string() + "-moved";
    fs::create_directories(b);
    write_own_files(b);
    const auto b_entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(b))
            names.insert(entry.path().filename().string() + "=" + read_file(entry.path()));
        return names;
    };
    const std::set<std::string> b_before = b_entries();
    // One delete of a.shop.test, its folder swapped for the link at the `swap_at`-th step.
    const auto run = [&](bool linked, std::optional<std::size_t> swap_at) {
        for (const auto& path : {a, moved, served})
            fs::remove_all(path);
        const auto id = add_certificate({.domain = "a.shop.test"});
        if (linked) {
            fs::create_directories(served);
            fs::create_directory_symlink(served, a);
        } else {
            fs::create_directories(a);
        }
        write_own_files(a);
        std::vector<CertStep> steps;
        auto saved = set_cert_step_hook(swapping_at(steps, swap_at, a, moved, b));
        const bool deleted = delete_certificate(*state, id).has_value();
        set_cert_step_hook(std::move(saved));
        EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), deleted ? "0" : "1");
        fs::remove(a);
        if (!deleted)
            sql("DELETE FROM certificates WHERE id=" + std::to_string(id));
        return steps;
    };
    for (bool linked : {false, true}) {
        const std::vector<CertStep> steps = run(linked, std::nullopt);
        ASSERT_GE(steps.size(), linked ? 6u : 3u);
        for (std::size_t at = 0; at < steps.size(); ++at) {
            SCOPED_TRACE(fmt::format("{} folder, swapped at step {}", linked ? "linked" : "plain", at));
            run(linked, at);
            EXPECT_EQ(b_entries(), b_before);
            EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(other)), "1");
        }
    }
}

// The certificate's folder, or the certificates directory above it, replaced by a link to an
// outside folder (a web server's, holding files of the same names) at each moment of a delete
// from its check on: the outside files stay as they were, the row goes only with the files of its
// own folder, and a delete that notices the swap is refused and removes nothing.
TEST_F(CertificateCommands, ADeleteNeverRemovesFilesThroughALinkPutInPlaceAfterItsCheck)
{
    const fs::path certs = state->certs_dir();
    const auto a = *cert_dir_for_domain(certs, "a.shop.test", AcmeDirectory::production);
    const fs::path outside = dir_path() / "srv-ssl";
    struct Swap {
        const char* name;
        fs::path replaced;  // what the link takes the place of
        fs::path served;    // the outside folder at the certificate folder's place behind the link
    };
    const Swap swaps[] = {
        {"the folder", a, outside},
        {"the certificates directory", certs, outside / a.filename()},
    };
    const auto entries = [](const fs::path& folder) {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            names.insert(it->path().filename().string() + "=" + read_file(it->path()));
        return names;
    };
    for (const Swap& swap : swaps) {
        const fs::path moved = swap.replaced.string() + "-moved";
        const auto put_back_names = [&] {
            if (fs::is_symlink(swap.replaced)) {
                fs::remove(swap.replaced);
                if (fs::exists(moved))
                    fs::rename(moved, swap.replaced);
            }
        };
        // One delete of a.shop.test, the swap made at the `swap_at`-th step (none: never).
        const auto run = [&](std::optional<std::size_t> swap_at) {
            for (const auto& path : {a, outside})
                fs::remove_all(path);
            fs::create_directories(swap.served);
            for (std::string_view name : k_own_files)
                test::write_file(swap.served / fs::u8path(name), "served");
            const std::set<std::string> served_before = entries(swap.served);
            const auto id = add_certificate({.domain = "a.shop.test"});
            fs::create_directories(a);
            write_own_files(a);
            std::vector<CertStep> steps;
            auto saved = set_cert_step_hook(swapping_at(steps, swap_at, swap.replaced, moved, outside));
            auto deleted = delete_certificate(*state, id);
            set_cert_step_hook(std::move(saved));
            put_back_names();
            EXPECT_EQ(entries(swap.served), served_before);
            EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)),
                      deleted ? "0" : "1");
            for (std::string_view name : k_own_files)
                EXPECT_EQ(fs::exists(a / fs::u8path(name)), !deleted) << name;
            EXPECT_FALSE(fs::exists(a.string() + "@deleting"));
            if (!deleted) {
                EXPECT_EQ(deleted.error().message(), "无法删除证书目录");
                EXPECT_NE(deleted.error().detail().value_or("").find("证书目录在检查之后被替换，未删除任何文件"),
                          std::string::npos)
                    << deleted.error().detail().value_or("");
                sql("DELETE FROM certificates WHERE id=" + std::to_string(id));
            }
            return steps;
        };
        const std::vector<CertStep> steps = run(std::nullopt);
        ASSERT_GE(steps.size(), 4u);
        for (std::size_t at = 0; at < steps.size(); ++at) {
            SCOPED_TRACE(fmt::format("{} swapped at step {} ({})", swap.name, at, static_cast<int>(steps[at])));
            run(at);
        }
    }
}

// A full disk at the end of a failed renewal: its row cannot be written back from renewing. The
// row is put back by the next command or pass that finds the disk writable again, not only by
// the next start, and until then it stays renewing (its files untouched).
TEST_F(CertificateCommands, ARowThatAFailedRenewalCouldNotPutBackIsPutBackOnceItCanBeWritten)
{
    auto failing = [](IssueJob job) {
        run_issue_job_with(std::move(job), [](IssueJob&) -> Result<IssuedCertificate> {
            return unexpected(BackendError(ErrorCode::ValidationFailed, "验证失败"));
        });
    };
    const std::string job_error = "ERR_VALIDATION_FAILED: 验证失败";
    struct Case {
        const char* name;
        std::function<void(std::int64_t)> next;
        bool row_stays;
    };
    const Case cases[] = {
        {"the list",
         [&](std::int64_t) { ASSERT_TRUE(list_certificates(*state)); },
         true},
        {"one certificate",
         [&](std::int64_t id) { ASSERT_TRUE(get_certificate(*state, id)); },
         true},
        {"the renewal check",
         [&](std::int64_t) { ASSERT_TRUE(check_renewals(*state, true, services(gated_runner()), now)); },
         true},
        {"a delete", [&](std::int64_t id) { ASSERT_TRUE(delete_certificate(*state, id).has_value()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string domain = fmt::format("full{}.shop.test", &c - cases);
        const auto id = add_certificate({.domain = domain});
        // The status writes back to issued fail.
        disk_full("NEW.status='issued'");
        auto job = renew_now(*state, services(failing), id);
        ASSERT_TRUE(job) << job.error().message();
        ASSERT_TRUE(eventually([&] { return status_of(*job) && status_of(*job)->state == JobState::Failed; }));
        EXPECT_EQ(row(id).status, CertificateStatus::Renewing);

        // While the disk stays full the row stays renewing, and what it refuses stays refused.
        auto again = renew_now(*state, services(failing), id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), k_renewal_running);
        auto kept = delete_certificate(*state, id);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().message(), k_delete_while_renewing);
        ASSERT_TRUE(list_certificates(*state));
        EXPECT_EQ(row(id).status, CertificateStatus::Renewing);

        // Space is freed.
        disk_freed();
        c.next(id);
        if (c.row_stays) {
            EXPECT_EQ(row(id).status, CertificateStatus::Issued);
            EXPECT_EQ(row(id).last_error, job_error);
        } else {
            EXPECT_EQ(query("SELECT COUNT(*) FROM certificates WHERE id=" + std::to_string(id)), "0");
        }
        EXPECT_TRUE(state->owed_put_backs()->lock()->empty());
    }
    // Once put back, the next renewal meets only the cool-down of the failure, which stays
    // readable.
    const auto id = add_certificate({.domain = "again.shop.test"});
    disk_full("NEW.status='issued'");
    auto job = renew_now(*state, services(failing), id);
    ASSERT_TRUE(job);
    ASSERT_TRUE(eventually([&] { return status_of(*job) && status_of(*job)->state == JobState::Failed; }));
    disk_freed();
    auto renewed = renew(id);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code(), ErrorCode::CoolDown);
    EXPECT_EQ(row(id).status, CertificateStatus::Issued);
    EXPECT_EQ(row(id).last_error, job_error);
}

// A refused start whose own undo meets a full disk: the row is given its earlier status and
// error back by the next command that can write it, not left renewing without a job.
TEST_F(CertificateCommands, ARefusedStartWhoseUndoFailsIsUndoneOnceTheRowCanBeWritten)
{
    const auto id = add_certificate({.domain = "undo.shop.test", .status = CertificateStatus::Failed});
    sql(fmt::format("UPDATE certificates SET last_error='ERR_VALIDATION_FAILED: 验证失败' WHERE id={}", id));
    recent_failure("undo.shop.test");
    // Every status write but the mark itself fails as on a full disk.
    disk_full("NEW.status<>'renewing'");
    auto job = renew(id);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().code(), ErrorCode::CoolDown);
    EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
    disk_freed();
    ASSERT_TRUE(get_certificate(*state, id));
    EXPECT_EQ(row(id).status, CertificateStatus::Failed);
    EXPECT_EQ(row(id).last_error, "ERR_VALIDATION_FAILED: 验证失败");
    EXPECT_TRUE(state->owed_put_backs()->lock()->empty());
    EXPECT_EQ(job_count(), 0u);
}

// A scheduled pass has listed the row; renew_now changes its status and, before its job starts,
// the pass comes to the row: it must leave the row to renew_now, which starts the one job.
TEST_F(CertificateCommands, APassBetweenRenewNowsMarkAndItsStartLeavesTheRowToRenewNow)
{
    // The pass holds at `first` (listed before the raced row) until renew_now holds at its own.
    const auto first = add_certificate({.domain = "first.shop.test", .expires_in = hours(24 * 2)});
    const auto id = add_certificate({.domain = "race.shop.test", .expires_in = hours(24 * 5)});
    std::optional<Result<std::vector<RenewalResult>>> results;
    std::optional<Result<std::string>> renewed;
    {
        StepHold hold(CertStep::renewal_marked, 2);
        std::thread pass([&] { results = check_renewals(*state, false, services(gated_runner()), now); });
        ASSERT_TRUE(hold.wait_reached(1));
        std::thread renewing([&] { renewed = renew(id); });
        ASSERT_TRUE(hold.wait_reached(2));
        hold.release_next();
        pass.join();
        hold.release_next();
        renewing.join();
    }
    ASSERT_TRUE(results && *results);
    ASSERT_EQ((*results)->size(), 2u);
    EXPECT_EQ((**results)[0].cert_id, first);
    EXPECT_EQ((**results)[1].cert_id, id);
    // Busy: a scheduled pass sends no failure notice for it.
    EXPECT_EQ((**results)[1].outcome, RenewalOutcome::busy);
    EXPECT_EQ((**results)[1].message, k_busy_outcome);
    ASSERT_TRUE(renewed && *renewed) << (renewed && !*renewed ? renewed->error().message() : "");
    ASSERT_TRUE(eventually([&] { std::lock_guard l(seen_mutex); return seen.size() == 2; }));
    {
        std::lock_guard l(seen_mutex);
        const auto& job = seen[0].cert_id == id ? seen[0] : seen[1];
        EXPECT_EQ(job.cert_id, id);
        EXPECT_EQ(job.job_id, **renewed);
    }
    EXPECT_EQ(row(id).status, CertificateStatus::Renewing);
}

}  // namespace
}  // namespace ombri::test
