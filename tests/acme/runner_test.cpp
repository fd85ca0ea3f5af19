// The job runner over a real database, real files and a flow that answers what the test says.
#include "acme/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "acme/job_registry.hpp"
#include "cert/files.hpp"
#include "commands/deploy.hpp"
#include "common/time_format.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "notify/renewal_notices.hpp"
#include "storage/certificates.hpp"
#include "storage/logs.hpp"
#include "storage/providers.hpp"
#include "storage/renewal_policy.hpp"
#include "support/cert_files.hpp"
#include "support/fake_data_protection.hpp"
#include "support/file_size_limit.hpp"
#include "support/issue_job.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace ombri {
namespace {

using test::TempDir;

class RecordingSink : public platform::EventSink {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        events.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, json::Json>> events;

private:
    std::mutex m_mutex;
};

struct Notice {
    std::string kind;
    std::string domain;
    std::string text;
    std::optional<std::int64_t> streak;
};

struct JobLogRow {
    std::string status;
    std::optional<std::string> error_code;
    std::optional<std::string> detail;
    std::optional<std::string> finished_at;
};

const std::string k_domain = "shop.example.com";

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(m_dir.path(), "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(created) << created.error().to_text();
        state = *created;
        m_saved_notices = set_renewal_notice_senders(RenewalNoticeSenders{
            [this](platform::EventSink*, const std::shared_ptr<SharedDatabase>&, const std::string& domain,
                   const std::string& message, std::optional<std::int64_t> streak) {
                notices.push_back({"failed", domain, message, streak});
            },
            [this](platform::EventSink*, const std::shared_ptr<SharedDatabase>&, const std::string& domain,
                   const std::string& expires_at) { notices.push_back({"renewed", domain, expires_at, {}}); }});
        chain = test::make_test_chain(2, test::TestKeyType::ec_p384, k_domain);
    }
    void TearDown() override { set_renewal_notice_senders(std::move(m_saved_notices)); }

    IssueJob make_job(std::optional<std::int64_t> cert_id = std::nullopt)
    {
        IssueRequest req;
        req.domain = k_domain;
        req.alt_names = {"www.example.com"};
        req.challenge_type = "http01";
        req.directory = "staging";
        req.contact_email = "ops@example.com";
        IssueJob job = test::job_on_state(*state, std::move(req));
        job.app = &sink;
        job.job_id = "0b7e4f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
        job.cert_id = cert_id;
        {
            auto db = state->db()->lock();
            auto id = insert_job_log(*db, "issue", k_domain);
            EXPECT_TRUE(id);
            job.job_log_id = id ? *id : 0;
        }
        state->jobs()->lock()->insert_or_assign(job.job_id, initial_job_status(job.job_id, k_domain, cert_id));
        return job;
    }

    std::int64_t insert_renewing_certificate(std::int64_t fail_streak)
    {
        CertificateRecord record;
        record.domain = k_domain;
        record.alt_names = {"www.example.com"};
        record.challenge_type = "http01";
        record.directory = "staging";
        record.status = CertificateStatus::Renewing;
        record.cert_chain_path = "/old/fullchain.pem";
        record.private_key_path = "/old/privkey.pem";
        record.issuer = "Old CA";
        record.issued_at = "2026-01-01T00:00:00+00:00";
        record.expires_at = "2026-04-01T00:00:00+00:00";
        record.last_error = "earlier error";
        record.contact_email = "ops@example.com";
        auto db = state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id);
        auto stmt = db->prepare("UPDATE certificates SET fail_streak=?1 WHERE id=?2");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, fail_streak));
        EXPECT_TRUE(stmt->bind(2, *id));
        EXPECT_TRUE(stmt->run());
        return *id;
    }

    // A renewal's row and the earlier pair in the certificate's folder; none for a first issue.
    std::optional<std::int64_t> earlier_state(bool renewal, const std::filesystem::path& cert_dir)
    {
        if (!renewal)
            return std::nullopt;
        const std::int64_t id = insert_renewing_certificate(0);
        std::filesystem::create_directories(cert_dir);
        test::write_file(cert_dir / "fullchain.pem", "earlier chain");
        test::write_file(cert_dir / "privkey.pem", "earlier key");
        return id;
    }

    IssueFlow issuing(std::string not_after = "2027-03-15T08:00:00+00:00")
    {
        return [this, not_after](IssueJob&) -> Result<IssuedCertificate> {
            return IssuedCertificate{chain.chain_pem, chain.leaf_key_pem, "Test Intermediate", not_after, "https://ca.test/order/1"};
        };
    }
    // The issuing flow, counting its runs in `flows`.
    IssueFlow counting(int& flows)
    {
        return [&flows, issued = issuing()](IssueJob& j) {
            ++flows;
            return issued(j);
        };
    }
    static IssueFlow failing(BackendError error)
    {
        return [error](IssueJob&) -> Result<IssuedCertificate> { return unexpected(error); };
    }

    std::optional<CertificateRecord> certificate(std::int64_t id)
    {
        auto db = state->db()->lock();
        auto row = get_certificate_record(*db, id);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::int64_t certificate_count()
    {
        auto db = state->db()->lock();
        auto rows = list_certificate_records(*db);
        EXPECT_TRUE(rows);
        return rows ? static_cast<std::int64_t>(rows->size()) : -1;
    }
    JobLogRow job_log(std::int64_t id)
    {
        auto db = state->db()->lock();
        auto stmt = db->prepare("SELECT status, error_code, detail, finished_at FROM job_logs WHERE id=?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, id));
        auto row = stmt->step();
        EXPECT_TRUE(row && *row);
        return JobLogRow{*stmt->text("status"), *stmt->optional_text("error_code"), *stmt->optional_text("detail"),
                         *stmt->optional_text("finished_at")};
    }
    JobStatus status_of(const std::string& job_id) { return state->jobs()->lock()->at(job_id); }
    void run_sql(const std::string& sql)
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(db->execute(sql));
    }

    // The two closing events, in order, as compact JSON.
    void expect_closing_events(const std::string& finished_payload)
    {
        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_EQ(sink.events[0].first, "acme://job-finished");
        EXPECT_EQ(json::dump(sink.events[0].second), finished_payload);
        EXPECT_EQ(sink.events[1].first, "certs://changed");
        EXPECT_TRUE(sink.events[1].second.is_null());
    }

    TempDir m_dir;
    std::shared_ptr<AppState> state;
    RecordingSink sink;
    std::vector<Notice> notices;
    test::TestChain chain;

private:
    RenewalNoticeSenders m_saved_notices;
};

const std::string k_job_id = "0b7e4f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

TEST_F(RunnerTest, NewCertificateIsStoredWithFilesRowJobLogAndEvents)
{
    IssueJob job = make_job();
    const auto log_id = job.job_log_id;
    // A password row an earlier release stored is no password of any cert.pfx.
    run_sql("INSERT INTO settings (key, value) VALUES ('pfx_password', 'Pfx-From-Setting')");
    run_issue_job_with(std::move(job), issuing());

    ASSERT_EQ(certificate_count(), 1);
    auto db_rows = [&] {
        auto db = state->db()->lock();
        return *list_certificate_records(*db);
    }();
    const CertificateRecord& row = db_rows.front();
    expect_closing_events(R"({"cert_id":)" + std::to_string(row.id) + R"(,"error_code":null,"error_detail":null,"job_id":")" +
                          k_job_id + R"(","ok":true,"state":"completed"})");
    EXPECT_EQ(json::dump(to_json(status_of(k_job_id))),
              R"({"job_id":")" + k_job_id + R"(","state":"completed","stage":"Completed","percent":100,"cert_id":)" +
                  std::to_string(row.id) + R"(,"domain":"shop.example.com"})");

    EXPECT_EQ(row.domain, k_domain);
    EXPECT_EQ(row.alt_names, std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(row.challenge_type, "http01");
    EXPECT_EQ(row.provider_id, std::nullopt);
    EXPECT_EQ(row.directory, "staging");
    EXPECT_EQ(row.status, CertificateStatus::Issued);
    EXPECT_EQ(row.issuer, "Test Intermediate");
    EXPECT_EQ(row.expires_at, "2027-03-15T08:00:00+00:00");
    EXPECT_EQ(row.renew_after, "2027-02-13T08:00:00+00:00");
    EXPECT_EQ(row.last_renewal_at, std::nullopt);
    EXPECT_EQ(row.last_error, std::nullopt);
    EXPECT_EQ(row.order_url, std::nullopt);
    EXPECT_EQ(row.contact_email, "ops@example.com");
    EXPECT_TRUE(parse_rfc3339(row.issued_at));

    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    EXPECT_EQ(row.cert_chain_path, (cert_dir / "fullchain.pem").string());
    EXPECT_EQ(row.private_key_path, (cert_dir / "privkey.pem").string());
    EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), chain.chain_pem);
    EXPECT_EQ(test::read_file(cert_dir / "privkey.pem"), chain.leaf_key_pem);

    // cert.pfx opens with the program's one password, which the readme names.
    const std::string pass = "804791";
    const std::string command = "openssl pkcs12 -in '" + (cert_dir / "cert.pfx").string() +
                                "' -passin 'pass:" + pass + "' -noout 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(test::read_file(cert_dir / "证书说明.txt").find(pass), std::string::npos);
    EXPECT_EQ(test::read_file(cert_dir / "证书说明.txt").find("Pfx-From-Setting"), std::string::npos);

    auto log = job_log(log_id);
    EXPECT_EQ(log.status, "completed");
    EXPECT_EQ(log.error_code, std::nullopt);
    EXPECT_EQ(log.detail, std::nullopt);
    EXPECT_TRUE(log.finished_at);
    EXPECT_TRUE(notices.empty());
}

TEST_F(RunnerTest, RenewalUpdatesItsRowAndSendsTheSuccessNotice)
{
    const auto id = insert_renewing_certificate(2);
    run_issue_job_with(make_job(id), issuing());
    sink.events.clear();
    notices.clear();
    run_sql("UPDATE certificates SET status='renewing' WHERE id=" + std::to_string(id));

    IssueJob job = make_job(id);
    const auto log_id = job.job_log_id;
    run_issue_job_with(std::move(job), issuing("2027-06-01T00:00:00+00:00"));

    expect_closing_events(R"({"cert_id":)" + std::to_string(id) + R"(,"error_code":null,"error_detail":null,"job_id":")" +
                          k_job_id + R"(","ok":true,"state":"completed"})");
    EXPECT_EQ(status_of(k_job_id).cert_id, id);
    EXPECT_EQ(certificate_count(), 1);
    auto row = certificate(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, CertificateStatus::Issued);
    EXPECT_EQ(row->expires_at, "2027-06-01T00:00:00+00:00");
    EXPECT_EQ(row->renew_after, "2027-05-02T00:00:00+00:00");
    EXPECT_EQ(row->fail_streak, 0);
    EXPECT_EQ(row->last_error, std::nullopt);
    EXPECT_TRUE(row->last_renewal_at);
    // The new certificate's issuer, issue date and order replace those of the first issue, so
    // the certificate view never shows the first issue date beside the new expiry.
    EXPECT_EQ(row->issuer, "Test Intermediate");
    ASSERT_TRUE(parse_rfc3339(row->issued_at));
    EXPECT_GT(*parse_rfc3339(row->issued_at), *parse_rfc3339("2026-01-01T00:00:00+00:00"));
    EXPECT_EQ(row->order_url, "https://ca.test/order/1");
    EXPECT_NE(row->cert_chain_path, "/old/fullchain.pem");
    // Everything else of the row stays as it was.
    EXPECT_EQ(row->alt_names, std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(row->contact_email, "ops@example.com");
    EXPECT_EQ(job_log(log_id).status, "completed");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "renewed");
    EXPECT_EQ(notices[0].domain, k_domain);
    EXPECT_EQ(notices[0].text, "2027-06-01T00:00:00+00:00");

    // Without a configured password the long-standing default protects cert.pfx.
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    const std::string command = "openssl pkcs12 -in '" + (cert_dir / "cert.pfx").string() +
                                "' -passin 'pass:804791' -noout 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// The new files cannot be moved over the earlier ones (the folder is a mount point, a file is
// immutable, the disk is full): the job fails with that error, the row keeps its earlier values
// and the folder its earlier files; a first issue leaves neither a row nor a folder.
TEST_F(RunnerTest, FilesThatCannotBePutInPlaceFailTheJobAndKeepTheEarlierState)
{
    for (bool renewal : {true, false}) {
        SCOPED_TRACE(renewal ? "renewal" : "first issue");
        sink.events.clear();
        notices.clear();
        run_sql("DELETE FROM certificates");
        const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
        std::filesystem::remove_all(cert_dir);
        const std::optional<std::int64_t> id = earlier_state(renewal, cert_dir);
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (step == CertStep::half_swapped)
                std::filesystem::remove(cert_dir / "privkey.pem.tmp");
        });
        run_issue_job_with(std::move(job), issuing());
        set_cert_step_hook(std::move(saved));

        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_EQ(sink.events[0].second["ok"], false);
        EXPECT_EQ(sink.events[0].second["error_code"], "ERR_CERT_WRITE");
        EXPECT_EQ(job_log(log_id).status, "failed");
        EXPECT_EQ(job_log(log_id).detail, "无法保存私钥文件");
        if (!renewal) {
            EXPECT_EQ(certificate_count(), 0);
            EXPECT_FALSE(std::filesystem::exists(cert_dir));
            continue;
        }
        auto row = certificate(*id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, CertificateStatus::Issued);
        EXPECT_EQ(row->expires_at, "2026-04-01T00:00:00+00:00");
        // With the system's reason, which says what was wrong with the folder.
        const std::string last_error = row->last_error.value_or("");
        EXPECT_TRUE(last_error.starts_with("ERR_CERT_WRITE: 无法保存私钥文件（")) << last_error;
        EXPECT_TRUE(last_error.ends_with(std::string("privkey.pem.tmp: ") + std::strerror(ENOENT) + "）")) << last_error;
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, "failed");
        EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "earlier chain");
        EXPECT_EQ(test::read_file(cert_dir / "privkey.pem"), "earlier key");
        EXPECT_FALSE(std::filesystem::exists(cert_dir / "cert.pfx"));
        for (const auto& entry : std::filesystem::directory_iterator(cert_dir))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// A folder whose last change cannot be finished or undone fails the job before the authority is
// asked for a certificate that could not be stored; once the folder settles, the next job runs.
TEST_F(RunnerTest, AnUnsettledFolderFailsTheJobBeforeTheFlowRuns)
{
    ASSERT_TRUE(test::place_cert_files(state->certs_dir(), k_domain, AcmeDirectory::staging, chain.chain_pem,
                                       chain.leaf_key_pem));
    const std::filesystem::path blocker =
        test::leave_unsettled_change(state->certs_dir(), k_domain, AcmeDirectory::staging);
    int flows = 0;
    const IssueFlow counted = counting(flows);

    IssueJob job = make_job();
    const auto log_id = job.job_log_id;
    run_issue_job_with(std::move(job), counted);
    EXPECT_EQ(flows, 0);
    EXPECT_EQ(status_of(k_job_id).state, JobState::Failed);
    EXPECT_EQ(status_of(k_job_id).error_code, "ERR_CERT_WRITE");
    EXPECT_EQ(job_log(log_id).detail, "证书文件的上次更新尚未完成");
    EXPECT_EQ(certificate_count(), 0);

    std::filesystem::remove_all(blocker);
    run_issue_job_with(make_job(), counted);
    EXPECT_EQ(flows, 1);
    EXPECT_EQ(status_of(k_job_id).state, JobState::Completed);
}

// A link of the folder that the new set may not be written through fails the job at its start,
// before the authority is asked for anything, so that a refusal costs no certificate; the
// folders stay as they were.
TEST_F(RunnerTest, ALinkTheSetMayNotBeWrittenThroughFailsTheJobBeforeTheFlowRuns)
{
    struct Case {
        const char* what;
        const char* target_folder;  // under the data folder
        unsigned mode;
    };
    const Case cases[] = {
        {"into another certificate's folder", "certs/other.example.com@staging", 0755},
        {"into a folder its group may write", "www", 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_sql("DELETE FROM certificates");
        const auto id = insert_renewing_certificate(0);
        const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
        const std::filesystem::path target = m_dir.path() / c.target_folder;
        std::filesystem::remove_all(cert_dir);
        std::filesystem::create_directories(cert_dir);
        std::filesystem::create_directories(target);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        test::write_file(target / "fullchain.pem", "other chain");
        test::write_file(cert_dir / "privkey.pem", "earlier key");
        std::filesystem::create_symlink(target / "fullchain.pem", cert_dir / "fullchain.pem");
        int flows = 0;
        const IssueFlow counted = counting(flows);
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        run_issue_job_with(std::move(job), counted);
        EXPECT_EQ(flows, 0);
        EXPECT_EQ(status_of(k_job_id).state, JobState::Failed);
        EXPECT_EQ(status_of(k_job_id).error_code, "ERR_CERT_WRITE");
        EXPECT_EQ(job_log(log_id).detail, "证书文件是无法安全更新的链接");
        EXPECT_NE(status_of(k_job_id).error_detail.value_or("").find((cert_dir / "fullchain.pem").string()),
                  std::string::npos);
        EXPECT_EQ(certificate(id)->expires_at, "2026-04-01T00:00:00+00:00");
        EXPECT_EQ(test::read_file(target / "fullchain.pem"), "other chain");
        EXPECT_EQ(test::read_file(cert_dir / "privkey.pem"), "earlier key");
        EXPECT_TRUE(std::filesystem::is_symlink(cert_dir / "fullchain.pem"));
        std::filesystem::remove_all(target);
    }
}

// The certificate's folder linked to another certificate's (its production folder here) fails
// the renewal the same way: before the authority is asked, both folders as they were.
TEST_F(RunnerTest, AFolderLinkedToAnotherCertificatesFailsTheJobBeforeTheFlowRuns)
{
    const auto id = insert_renewing_certificate(0);
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    const auto production = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::production);
    std::filesystem::remove_all(cert_dir);
    std::filesystem::create_directories(production);
    test::write_file(production / "fullchain.pem", "served chain");
    std::filesystem::create_directory_symlink(production, cert_dir);
    int flows = 0;
    const IssueFlow counted = counting(flows);
    IssueJob job = make_job(id);
    const auto log_id = job.job_log_id;
    run_issue_job_with(std::move(job), counted);
    EXPECT_EQ(flows, 0);
    EXPECT_EQ(status_of(k_job_id).state, JobState::Failed);
    EXPECT_EQ(status_of(k_job_id).error_code, "ERR_CERT_WRITE");
    EXPECT_EQ(job_log(log_id).detail, "证书目录是无法安全更新的链接");
    EXPECT_NE(status_of(k_job_id).error_detail.value_or("").find(production.string()), std::string::npos);
    EXPECT_EQ(certificate(id)->expires_at, "2026-04-01T00:00:00+00:00");
    EXPECT_EQ(test::read_file(production / "fullchain.pem"), "served chain");
    EXPECT_TRUE(std::filesystem::is_symlink(cert_dir));
}

// Every entry of a folder (files, links, sub-folders) with what a file holds or a link names.
std::map<std::string, std::string> entries_of(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto status = entry.symlink_status();
        entries[entry.path().filename().string()] = std::filesystem::is_symlink(status)
                                                        ? "link to " + std::filesystem::read_symlink(entry).string()
                                                    : std::filesystem::is_regular_file(status)
                                                        ? test::read_file(entry.path())
                                                        : "folder";
    }
    return entries;
}

// The certificate's folder replaced by a link to another certificate's folder (its production
// one here), or the certificates directory replaced by a link to an outside folder that holds a
// folder of the same name (a web server's), while the job writes its set, at each moment between
// the folder's check and the writes that follow (the check and the open of the folder among
// them): nothing of the set reaches the folder the link leads to, which keeps every file as it
// was, and the job fails, its row as it was, unless the row was written already.
TEST_F(RunnerTest, AFolderReplacedByALinkWhileTheSetIsWrittenLeavesTheOtherFolderAsItWas)
{
    const std::filesystem::path certs = state->certs_dir();
    const auto cert_dir = *cert_dir_for_domain(certs, k_domain, AcmeDirectory::staging);
    const auto production = *cert_dir_for_domain(certs, k_domain, AcmeDirectory::production);
    const std::filesystem::path outside = m_dir.path() / "srv-ssl";
    const std::map<std::string, std::string> served = {{"fullchain.pem", "served chain"},
                                                       {"privkey.pem", "served key"},
                                                       {"cert.pfx", "served pfx"},
                                                       {"证书说明.txt", "served readme"}};
    struct Swap {
        const char* name;
        std::filesystem::path replaced;  // what the link takes the place of
        std::filesystem::path target;    // where the link leads
        std::filesystem::path served;    // the folder whose files must stay as they were
    };
    const Swap swaps[] = {
        {"the folder", cert_dir, production, production},
        {"the certificates directory", certs, outside, outside / cert_dir.filename()},
    };
    struct Run {
        std::vector<CertStep> steps;
        JobState state;
        std::string log_status;
        std::optional<std::string> expires_at;
    };
    for (const Swap& swap : swaps) {
        const std::filesystem::path moved = swap.replaced.string() + "-moved";
        // Where the folder that was checked is once the swap has moved it.
        const std::filesystem::path checked = moved / std::filesystem::relative(cert_dir, swap.replaced);
        // One job of the certificate, the swap made at the `swap_at`-th step (none: never).
        auto run = [&](bool renewal, std::optional<std::size_t> swap_at) {
            sink.events.clear();
            notices.clear();
            if (std::filesystem::is_symlink(swap.replaced))
                std::filesystem::remove(swap.replaced);
            if (std::filesystem::exists(moved))
                std::filesystem::rename(moved, swap.replaced);
            run_sql("DELETE FROM certificates");
            for (const auto& folder : {cert_dir, production, outside})
                std::filesystem::remove_all(folder);
            std::filesystem::create_directories(swap.served);
            for (const auto& [name, bytes] : served)
                test::write_file(swap.served / name, bytes);
            const std::optional<std::int64_t> id = earlier_state(renewal, cert_dir);
            IssueJob job = make_job(id);
            const auto log_id = job.job_log_id;
            Run out;
            auto saved = set_cert_step_hook([&](CertStep step) {
                if (swap_at && out.steps.size() == *swap_at) {
                    std::filesystem::rename(swap.replaced, moved);
                    std::filesystem::create_directory_symlink(swap.target, swap.replaced);
                }
                out.steps.push_back(step);
            });
            run_issue_job_with(std::move(job), issuing());
            set_cert_step_hook(std::move(saved));
            out.state = status_of(k_job_id).state;
            out.log_status = job_log(log_id).status;
            if (id) {
                auto row = certificate(*id);
                out.expires_at = row ? std::optional<std::string>(row->expires_at) : std::nullopt;
            }
            return out;
        };
        for (bool renewal : {true, false}) {
            const Run whole = run(renewal, std::nullopt);
            ASSERT_EQ(whole.state, JobState::Completed);
            const auto committed = std::find(whole.steps.begin(), whole.steps.end(), CertStep::committed);
            ASSERT_NE(committed, whole.steps.end());
            // The folder checked and opened, the temporaries one by one, then the set staged,
            // journaled, half and wholly in place.
            ASSERT_GE(committed - whole.steps.begin(), 9);
            ASSERT_NE(std::find(whole.steps.begin(), whole.steps.end(), CertStep::folder_checked), whole.steps.end());
            for (std::size_t at = 0; at < whole.steps.size(); ++at) {
                SCOPED_TRACE(fmt::format("{}, {} swapped at step {} ({})", renewal ? "renewal" : "first issue",
                                         swap.name, at, static_cast<int>(whole.steps[at])));
                const Run swapped = run(renewal, at);
                EXPECT_EQ(entries_of(swap.served), served);
                EXPECT_TRUE(std::filesystem::is_symlink(swap.replaced));
                if (whole.steps[at] == CertStep::committed)
                    continue;
                EXPECT_EQ(swapped.state, JobState::Failed);
                EXPECT_EQ(swapped.log_status, "failed");
                if (renewal) {
                    EXPECT_EQ(swapped.expires_at, "2026-04-01T00:00:00+00:00");
                    // The folder that was checked keeps its earlier set, whole, wherever it went.
                    EXPECT_EQ(entries_of(checked),
                              (std::map<std::string, std::string>{{"fullchain.pem", "earlier chain"},
                                                                  {"privkey.pem", "earlier key"}}));
                } else {
                    EXPECT_EQ(certificate_count(), 0);
                }
            }
        }
        if (std::filesystem::is_symlink(swap.replaced)) {
            std::filesystem::remove(swap.replaced);
            std::filesystem::rename(moved, swap.replaced);
        }
    }
}

// The row's save failing on the disk (the database's log cannot grow, as on a full disk) once the
// set is in place, for a renewal and a first issue: the job fails with ERR_DB, and while every
// write fails the new set stays in place beside the earlier files and their journal, which no
// reader settles by the rows it reads then (the next start may read the row otherwise). Once a
// commit reaches the disk again, the next reader settles it by the row as it reads back: here
// the save never reached the log, so the earlier state comes back.
TEST_F(RunnerTest, ASaveThatFailsOnTheDiskKeepsBothSetsUntilTheRowReadsBackForSure)
{
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    for (bool renewal : {true, false}) {
        SCOPED_TRACE(renewal ? "renewal" : "first issue");
        run_sql("DELETE FROM certificates");
        std::filesystem::remove_all(cert_dir);
        const auto id = earlier_state(renewal, cert_dir);
        IssueJob job = make_job(id);
        std::optional<test::FileSizeLimit> full;
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (step == CertStep::swapped)
                full.emplace(std::filesystem::file_size(m_dir.path() / "ssl_cert.db-wal"));
        });
        run_issue_job_with(std::move(job), issuing());
        set_cert_step_hook(std::move(saved));
        ASSERT_TRUE(full.has_value());
        const JobStatus status = status_of(k_job_id);
        EXPECT_EQ(status.state, JobState::Failed);
        EXPECT_EQ(status.error_code, "ERR_DB");
        EXPECT_TRUE(std::filesystem::exists(cert_dir / "cert-update.journal.tmp"));
        EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), chain.chain_pem);
        if (renewal) {
            EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem.old.tmp"), "earlier chain");
        }
        {
            auto db = state->db()->lock();
            auto settled = settle_certificate_folder(*db, state->certs_dir(), cert_dir);
            ASSERT_FALSE(settled);
            EXPECT_EQ(settled.error().message(), "证书文件的上次更新尚未完成");
        }
        full.reset();
        {
            auto db = state->db()->lock();
            ASSERT_TRUE(insert_job_log(*db, "issue", "other.example.com"));
            auto settled = settle_certificate_folder(*db, state->certs_dir(), cert_dir);
            ASSERT_TRUE(settled) << settled.error().detail().value_or("");
        }
        EXPECT_FALSE(std::filesystem::exists(cert_dir / "cert-update.journal.tmp"));
        if (renewal) {
            EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "earlier chain");
            EXPECT_EQ(test::read_file(cert_dir / "privkey.pem"), "earlier key");
            EXPECT_EQ(certificate(*id)->expires_at, "2026-04-01T00:00:00+00:00");
        } else {
            EXPECT_FALSE(std::filesystem::exists(cert_dir));
            EXPECT_EQ(certificate_count(), 0);
        }
    }
}

// Deleted while it renewed (by an import, which replaces the rows, or a delete before the
// renewal was marked): the job must keep nothing, wherever the row went.
TEST_F(RunnerTest, RenewalWhoseRowIsGoneStoresNothing)
{
    enum class Gone { during_the_flow, once_the_files_are_staged };
    for (Gone when : {Gone::during_the_flow, Gone::once_the_files_are_staged}) {
        SCOPED_TRACE(when == Gone::during_the_flow ? "during the flow" : "once the files are staged");
        sink.events.clear();
        notices.clear();
        const auto id = insert_renewing_certificate(0);
        const std::string remove = "DELETE FROM certificates WHERE id=" + std::to_string(id);
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        auto saved = set_cert_step_hook([&](CertStep step) {
            if (step == CertStep::staged && when == Gone::once_the_files_are_staged)
                run_sql(remove);
        });
        IssueFlow flow = [&, issued = issuing()](IssueJob& j) {
            if (when == Gone::during_the_flow)
                run_sql(remove);
            return issued(j);
        };
        run_issue_job_with(std::move(job), flow);
        set_cert_step_hook(std::move(saved));

        expect_closing_events(
            R"({"cert_id":null,"error_code":"ERR_DB","error_detail":null,"job_id":")" + k_job_id +
            R"(","ok":false,"state":"failed"})");
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(job_log(log_id).status, "failed");
        EXPECT_EQ(certificate_count(), 0);
        std::error_code ec;
        EXPECT_TRUE(!std::filesystem::exists(state->certs_dir(), ec) || std::filesystem::is_empty(state->certs_dir()))
            << "files were written for a certificate that no longer exists";
    }
}

// A provider whose removals take their time and look, as they start, at what the job has
// stored by then.
class SlowRemovingProvider : public DnsProvider {
public:
    explicit SlowRemovingProvider(std::chrono::milliseconds pause) : m_pause(pause) {}
    std::string_view provider_kind_name() const override { return "cloudflare"; }
    DnsOperation add_txt_record(std::string_view, std::string_view, std::string_view) override
    {
        return DnsOperation([]() -> Result<void> { return {}; });
    }
    DnsOperation remove_txt_record(std::string_view, std::string_view, std::string_view) override
    {
        return DnsOperation([this]() -> Result<void> {
            if (on_remove)
                on_remove();
            std::this_thread::sleep_for(m_pause);
            ++*removed;
            return {};
        });
    }
    DnsOperation test_credentials() override
    {
        return DnsOperation([]() -> Result<void> { return {}; });
    }

    std::function<void()> on_remove;
    // Outlives the provider, which the job owns.
    std::shared_ptr<std::atomic<int>> removed = std::make_shared<std::atomic<int>>(0);

private:
    std::chrono::milliseconds m_pause;
};

std::vector<CreatedTxtRecord> txt_records(int count)
{
    std::vector<CreatedTxtRecord> records;
    for (int i = 0; i < count; ++i)
        records.push_back({"_acme-challenge.n" + std::to_string(i) + ".example.com", "v", "example.com"});
    return records;
}

TEST_F(RunnerTest, TxtRecordsGoOnlyOnceTheCertificateIsStored)
{
    auto owned = std::make_unique<SlowRemovingProvider>(std::chrono::milliseconds(0));
    SlowRemovingProvider& provider = *owned;
    const auto removed = provider.removed;
    bool stored_first = true;
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    provider.on_remove = [&] {
        stored_first = stored_first && certificate_count() == 1 && std::filesystem::exists(cert_dir / "privkey.pem");
    };
    IssueJob job = make_job();
    job.provider = std::move(owned);
    IssueFlow flow = [&, issued = issuing()](IssueJob& j) {
        auto result = issued(j);
        result->txt_records = txt_records(3);
        return result;
    };
    run_issue_job_with(std::move(job), flow);
    EXPECT_TRUE(stored_first);
    EXPECT_EQ(removed->load(), 3);
    // The job ends after the records are gone, as it did when the flow removed them.
    EXPECT_EQ(status_of(k_job_id).state, JobState::Completed);
}

TEST_F(RunnerTest, TxtCleanupStopsAtItsLimitAndLogsWhatWasLeft)
{
    clear_logs();
    SlowRemovingProvider provider(std::chrono::milliseconds(300));
    remove_created_txt_records(&provider, txt_records(20), std::chrono::milliseconds(500));
    EXPECT_LT(provider.removed->load(), 20);
    bool logged = false;
    for (const auto& entry : get_logs(1000))
        logged |= entry.level == "WARN" && entry.msg.starts_with("TXT clean-up ended after at most 500 ms with ") &&
                  entry.msg.find("_acme-challenge.n19.example.com") != std::string::npos;
    EXPECT_TRUE(logged);
}

struct FailureCase {
    const char* name;
    BackendError error;
    std::string finished_payload_tail;  // from "error_code" to before "job_id"
    std::optional<std::string> status_detail;
    // The ERROR line the failure leaves in app.log, the one place a user can copy it from.
    std::string log_line;
};

TEST_F(RunnerTest, FailedNewCertificateLeavesNoRowAndClosesTheJob)
{
    const FailureCase cases[] = {
        {"with detail", BackendError(ErrorCode::ValidationFailed, "域名验证失败").with_detail("urn:x: no answer"),
         R"("error_code":"ERR_VALIDATION_FAILED","error_detail":"urn:x: no answer",)", "urn:x: no answer",
         "job " + k_job_id + " for shop.example.com failed: ERR_VALIDATION_FAILED: 域名验证失败（urn:x: no answer）"},
        {"without detail", BackendError(ErrorCode::OrderCreate, "创建订单失败"),
         R"("error_code":"ERR_ORDER_CREATE","error_detail":null,)", std::nullopt,
         "job " + k_job_id + " for shop.example.com failed: ERR_ORDER_CREATE: 创建订单失败"},
        {"a TXT record that never showed", BackendError(ErrorCode::DnsPropagationTimeout, "TXT 记录传播超时（已等待 120 秒）"),
         R"("error_code":"ERR_DNS_PROPAGATION_TIMEOUT","error_detail":null,)", std::nullopt,
         "job " + k_job_id + " for shop.example.com failed: ERR_DNS_PROPAGATION_TIMEOUT: TXT 记录传播超时（已等待 120 秒）"},
        // The status stays in the registry after the job and the event goes to the page: a long
        // detail is cut in both, and says how long it was; the log line keeps to its own limit.
        {"with a detail of 9 MiB",
         BackendError(ErrorCode::OrderCreate, "创建订单失败").with_detail(std::string(9 * 1024 * 1024, 'x')),
         R"("error_code":"ERR_ORDER_CREATE","error_detail":")" + std::string(16384, 'x') + "… (9437184 bytes)\",",
         std::string(16384, 'x') + "… (9437184 bytes)",
         "job " + k_job_id + " for shop.example.com failed: " +
             BackendError(ErrorCode::OrderCreate, "创建订单失败").with_detail(std::string(9 * 1024 * 1024, 'x')).to_text_with_detail()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.events.clear();
        clear_logs();
        IssueJob job = make_job();
        const auto log_id = job.job_log_id;
        run_issue_job_with(std::move(job), failing(c.error));

        expect_closing_events(std::string(R"({"cert_id":null,)") + c.finished_payload_tail + R"("job_id":")" +
                              k_job_id + R"(","ok":false,"state":"failed"})");
        auto status = status_of(k_job_id);
        EXPECT_EQ(status.state, JobState::Failed);
        EXPECT_EQ(status.stage, std::nullopt);
        EXPECT_EQ(status.message, std::nullopt);
        EXPECT_EQ(status.percent, 0);
        EXPECT_EQ(status.error_detail, c.status_detail);
        EXPECT_EQ(status.cert_id, std::nullopt);
        auto log = job_log(log_id);
        EXPECT_EQ(log.status, "failed");
        EXPECT_EQ(log.error_code, std::string(error_code_name(c.error.code())));
        EXPECT_EQ(log.detail, c.error.message());
        EXPECT_EQ(certificate_count(), 0);
        EXPECT_TRUE(notices.empty());
        std::vector<std::string> errors;
        for (const auto& entry : get_logs(1000))
            if (entry.level == "ERROR")
                errors.push_back(entry.msg);
        EXPECT_EQ(errors, std::vector<std::string>{c.log_line});
        EXPECT_LT(c.log_line.size(), 8u * 1024);
    }
}

TEST_F(RunnerTest, FailedRenewalCountsTheStreakAndSendsTheFailureNotice)
{
    struct Case {
        const char* name;
        bool streak_update_fails;
        std::int64_t expected_streak_in_notice;
        std::int64_t expected_stored_streak;
    };
    const Case cases[] = {{"third failure in a row", false, 3, 3}, {"streak cannot be counted", true, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.events.clear();
        notices.clear();
        const auto id = insert_renewing_certificate(2);
        if (c.streak_update_fails)
            run_sql("CREATE TRIGGER no_streak BEFORE UPDATE OF fail_streak ON certificates "
                    "BEGIN SELECT RAISE(ABORT, 'streak refused'); END");
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        run_issue_job_with(std::move(job),
                           failing(BackendError(ErrorCode::ValidationFailed, "域名验证失败").with_detail("d")));

        auto row = certificate(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, CertificateStatus::Issued);
        // The row keeps the authority's reason for the detail view; the notice only the message.
        EXPECT_EQ(row->last_error, "ERR_VALIDATION_FAILED: 域名验证失败（d）");
        EXPECT_EQ(row->fail_streak, c.expected_stored_streak);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].kind, "failed");
        EXPECT_EQ(notices[0].text, "ERR_VALIDATION_FAILED: 域名验证失败");
        EXPECT_EQ(notices[0].streak, c.expected_streak_in_notice);
        EXPECT_EQ(job_log(log_id).status, "failed");
        expect_closing_events(R"({"cert_id":null,"error_code":"ERR_VALIDATION_FAILED","error_detail":"d","job_id":")" +
                              k_job_id + R"(","ok":false,"state":"failed"})");
        if (c.streak_update_fails)
            run_sql("DROP TRIGGER no_streak");
    }
}

TEST_F(RunnerTest, CanceledJobsEndCanceled)
{
    for (bool renewal : {false, true}) {
        SCOPED_TRACE(renewal ? "renewal" : "new certificate");
        sink.events.clear();
        std::optional<std::int64_t> id;
        if (renewal)
            id = insert_renewing_certificate(2);
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        run_issue_job_with(std::move(job), failing(BackendError(ErrorCode::Canceled, "任务已取消")));

        expect_closing_events(R"({"cert_id":null,"error_code":null,"error_detail":null,"job_id":")" + k_job_id +
                              R"(","ok":false,"state":"canceled"})");
        EXPECT_EQ(json::dump(to_json(status_of(k_job_id))),
                  R"({"job_id":")" + k_job_id + R"(","state":"canceled","percent":0,"domain":"shop.example.com"})");
        auto log = job_log(log_id);
        EXPECT_EQ(log.status, "canceled");
        EXPECT_EQ(log.error_code, "ERR_CANCELED");
        EXPECT_EQ(log.detail, "任务已取消");
        if (id) {
            auto row = certificate(*id);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->status, CertificateStatus::Issued);
            EXPECT_EQ(row->last_error, std::nullopt);
            EXPECT_EQ(row->fail_streak, 2);
        }
        EXPECT_TRUE(notices.empty());
    }
}

// A cert.pfx that cannot be written (a full disk, a failing one, a name taken by a folder) is a
// file of the set like the others: the renewal fails and everything stays as it was.
TEST_F(RunnerTest, PfxThatCannotBeWrittenFailsTheRenewalAndKeepsTheEarlierSet)
{
    const auto id = insert_renewing_certificate(0);
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    std::filesystem::create_directories(cert_dir / "cert.pfx.tmp" / "in-the-way");
    test::write_file(cert_dir / "fullchain.pem", "earlier chain");
    test::write_file(cert_dir / "privkey.pem", "earlier key");
    test::write_file(cert_dir / "cert.pfx", "earlier pfx");
    IssueJob job = make_job(id);
    const auto log_id = job.job_log_id;
    run_issue_job_with(std::move(job), issuing());

    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].second["ok"], false);
    EXPECT_EQ(sink.events[0].second["error_code"], "ERR_CERT_WRITE");
    EXPECT_EQ(job_log(log_id).status, "failed");
    EXPECT_EQ(job_log(log_id).detail, "无法写入 PFX 文件");
    auto row = certificate(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, CertificateStatus::Issued);
    EXPECT_EQ(row->expires_at, "2026-04-01T00:00:00+00:00");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "failed");
    EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "earlier chain");
    EXPECT_EQ(test::read_file(cert_dir / "privkey.pem"), "earlier key");
    EXPECT_EQ(test::read_file(cert_dir / "cert.pfx"), "earlier pfx");
    for (const auto& entry : std::filesystem::directory_iterator(cert_dir)) {
        if (entry.path().filename() != "cert.pfx.tmp") {
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        }
    }
}

TEST_F(RunnerTest, PfxThatCannotBeBuiltOnlyWarns)
{
    clear_logs();
    // The PEM files are written as given; the PKCS#12 builder cannot read this chain.
    run_issue_job_with(make_job(), [](IssueJob&) -> Result<IssuedCertificate> {
        return IssuedCertificate{"not a certificate\n", "not a key\n", "CA", "2027-03-15T08:00:00+00:00", ""};
    });
    EXPECT_EQ(status_of(k_job_id).state, JobState::Completed);
    EXPECT_EQ(sink.events.at(0).second["ok"], true);
    const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
    EXPECT_FALSE(std::filesystem::exists(cert_dir / "cert.pfx"));
    EXPECT_TRUE(std::filesystem::exists(cert_dir / "证书说明.txt"));
    bool warned = false;
    for (const auto& entry : get_logs(50))
        warned |= entry.level == "WARN" && entry.msg.starts_with("pfx generation failed for shop.example.com: ");
    EXPECT_TRUE(warned);
}

// A renewal whose cert.pfx cannot be built beside a cert.pfx that is a link of the user's: the
// link to the earlier cert.pfx, which holds the earlier leaf, goes once the row is stored (the
// file it led to stays as it was), and stays when the row is not; either way the folder is
// settled (no journal, no kept or temporary file, no link leading nowhere), and the next renewal
// and the deployment package work.
TEST_F(RunnerTest, PfxThatCannotBeBuiltBesideALinkedOneLeavesTheFolderSettled)
{
    for (bool row_written : {true, false}) {
        SCOPED_TRACE(row_written ? "row written" : "row not written");
        clear_logs();
        run_sql("DELETE FROM certificates");
        run_sql("DROP TRIGGER IF EXISTS no_renewal");
        const auto id = insert_renewing_certificate(0);
        const auto cert_dir = *cert_dir_for_domain(state->certs_dir(), k_domain, AcmeDirectory::staging);
        const std::filesystem::path iis = m_dir.path() / (row_written ? "iis-written" : "iis-kept");
        std::filesystem::remove_all(cert_dir);
        std::filesystem::create_directories(cert_dir);
        std::filesystem::create_directories(iis);
        test::write_file(cert_dir / "fullchain.pem", "earlier chain");
        test::write_file(cert_dir / "privkey.pem", "earlier key");
        test::write_file(iis / "site.pfx", "earlier pfx");
        std::filesystem::create_symlink(iis / "site.pfx", cert_dir / "cert.pfx");
        if (!row_written)
            run_sql("CREATE TRIGGER no_renewal BEFORE UPDATE OF expires_at ON certificates "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        run_issue_job_with(make_job(id), [](IssueJob&) -> Result<IssuedCertificate> {
            return IssuedCertificate{"not a certificate\n", "not a key\n", "CA", "2027-03-15T08:00:00+00:00", ""};
        });
        const auto link_status = std::filesystem::symlink_status(cert_dir / "cert.pfx");
        if (row_written) {
            EXPECT_EQ(status_of(k_job_id).state, JobState::Completed);
            EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "not a certificate\n");
            EXPECT_FALSE(std::filesystem::exists(link_status));
            EXPECT_EQ(test::read_file(iis / "site.pfx"), "earlier pfx");
            bool warned = false;
            for (const auto& entry : get_logs(50))
                warned |= entry.level == "WARN" && entry.msg.starts_with("no new cert.pfx could be made; the link to");
            EXPECT_TRUE(warned);
        } else {
            EXPECT_EQ(status_of(k_job_id).state, JobState::Failed);
            EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), "earlier chain");
            EXPECT_TRUE(std::filesystem::is_symlink(link_status));
            EXPECT_EQ(test::read_file(cert_dir / "cert.pfx"), "earlier pfx");
        }
        for (const auto& folder : {cert_dir, iis}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        }

        // Nothing is left for a later reader or renewal to settle.
        run_sql("DROP TRIGGER IF EXISTS no_renewal");
        run_sql("UPDATE certificates SET status='renewing'");
        run_issue_job_with(make_job(id), issuing());
        EXPECT_EQ(status_of(k_job_id).state, JobState::Completed) << status_of(k_job_id).error_detail.value_or("");
        EXPECT_EQ(test::read_file(cert_dir / "fullchain.pem"), chain.chain_pem);
        EXPECT_TRUE(std::filesystem::exists(cert_dir / "cert.pfx"));
        EXPECT_EQ(std::filesystem::is_symlink(cert_dir / "cert.pfx"), !row_written);
        auto readable = read_certificate_files_for_deploy(*state, id);
        EXPECT_TRUE(readable) << readable.error().to_text() << readable.error().detail().value_or("");
    }
}

TEST_F(RunnerTest, ExpiryThatIsNotRfc3339GivesNoRenewalDate)
{
    const std::string odd = "Mar 15 08:00:00 2027 GMT";
    run_issue_job_with(make_job(), issuing(odd));
    auto new_row = certificate(*status_of(k_job_id).cert_id);
    ASSERT_TRUE(new_row);
    EXPECT_EQ(new_row->expires_at, odd);
    EXPECT_EQ(new_row->renew_after, std::nullopt);

    const auto id = insert_renewing_certificate(0);
    run_issue_job_with(make_job(id), issuing(odd));
    auto renewed = certificate(id);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->expires_at, odd);
    EXPECT_EQ(renewed->renew_after, odd);
}

TEST_F(RunnerTest, FileAndRowFailuresFailTheJob)
{
    struct Case {
        const char* name;
        bool renewal;
        bool files_fail;  // else the row insert or update fails
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"files of a new certificate", false, true, "ERR_CERT_WRITE", nullptr},
        {"files of a renewal", true, true, "ERR_CERT_WRITE", nullptr},
        {"insert of a new row", false, false, "ERR_DB", "数据库操作失败"},
        {"update of a renewed row", true, false, "ERR_DB", "数据库操作失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.events.clear();
        notices.clear();
        std::optional<std::int64_t> id;
        if (c.renewal)
            id = insert_renewing_certificate(0);
        const auto before = certificate_count();
        IssueJob job = make_job(id);
        const auto log_id = job.job_log_id;
        TempDir blocked;
        if (c.files_fail) {
            // A plain file where the certificate directory must go.
            test::write_file(blocked / "certs", "x");
            job.certs_dir = blocked / "certs";
        } else {
            run_sql("CREATE TRIGGER no_rows BEFORE INSERT ON certificates BEGIN SELECT RAISE(ABORT, 'disk full'); END");
            run_sql("CREATE TRIGGER no_renewal BEFORE UPDATE OF expires_at ON certificates "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        }
        run_issue_job_with(std::move(job), issuing());
        if (!c.files_fail) {
            run_sql("DROP TRIGGER no_rows");
            run_sql("DROP TRIGGER no_renewal");
        }

        auto status = status_of(k_job_id);
        EXPECT_EQ(status.state, JobState::Failed);
        EXPECT_EQ(status.error_code, c.code);
        EXPECT_EQ(status.cert_id, std::nullopt);
        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_EQ(sink.events[0].second["error_code"], c.code);
        EXPECT_EQ(sink.events[0].second["cert_id"], nullptr);
        auto log = job_log(log_id);
        EXPECT_EQ(log.status, "failed");
        EXPECT_EQ(log.error_code, c.code);
        if (c.message) {
            EXPECT_EQ(log.detail, c.message);
        }
        EXPECT_EQ(certificate_count(), before);
        if (!id && !c.files_fail) {
            // No row knows the files that were written, so they are gone again.
            EXPECT_FALSE(std::filesystem::exists(*cert_dir_for_domain(state->certs_dir(), k_domain,
                                                                      AcmeDirectory::staging)));
        }
        if (id) {
            // Recorded like a failed renewal, so the next check retries it.
            auto row = certificate(*id);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->status, CertificateStatus::Issued);
            ASSERT_TRUE(row->last_error);
            EXPECT_TRUE(row->last_error->starts_with(std::string(c.code) + ": "));
            EXPECT_EQ(row->fail_streak, 1);
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].streak, 1);
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
}

// A provider client that is never called: the runner only needs to know that the job used one.
class UnusedProvider : public DnsProvider {
public:
    std::string_view provider_kind_name() const override { return "cloudflare"; }
    DnsOperation add_txt_record(std::string_view, std::string_view, std::string_view) override { return unused(); }
    DnsOperation remove_txt_record(std::string_view, std::string_view, std::string_view) override { return unused(); }
    DnsOperation test_credentials() override { return unused(); }

private:
    static DnsOperation unused()
    {
        return DnsOperation([]() -> Result<void> { return unexpected(BackendError::internal("not used")); });
    }
};

// The row names a provider only when the job went through it and it still exists; a stale or
// deleted id never costs the certificate that was issued.
TEST_F(RunnerTest, ProviderIsStoredOnlyWhenTheJobUsedIt)
{
    std::int64_t provider = 0;
    {
        auto db = state->db()->lock();
        auto id = insert_provider_record(*db, ProviderKind::Cloudflare, "cf", "{}", "dns_provider:x");
        ASSERT_TRUE(id);
        provider = *id;
    }
    struct Case {
        const char* name;
        const char* challenge;
        bool manual;
        bool uses_provider;
        bool delete_provider_first;
        std::optional<std::int64_t> stored;
    };
    const Case cases[] = {
        {"HTTP-01 with a stale id", "http01", false, false, false, std::nullopt},
        {"manual DNS-01 with an id", "dns01", true, false, false, std::nullopt},
        {"DNS-01 through the provider", "dns01", false, true, false, provider},
        {"DNS-01 whose provider was deleted while it ran", "dns01", false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_sql("DELETE FROM certificates");
        IssueJob job = make_job();
        job.request.challenge_type = c.challenge;
        job.request.dns_manual = c.manual;
        job.request.provider_id = c.uses_provider ? provider : 4242;
        if (c.uses_provider)
            job.provider = std::make_unique<UnusedProvider>();
        if (c.delete_provider_first)
            run_sql("DELETE FROM dns_providers");
        run_issue_job_with(std::move(job), issuing());
        auto status = status_of(k_job_id);
        ASSERT_EQ(status.state, JobState::Completed) << status.error_code.value_or("");
        auto row = certificate(*status.cert_id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->provider_id, c.stored);
    }
}

// Two rows never own one folder: a new certificate written to the folder of older rows of its
// name supersedes them in the same transaction, so deleting a row can never take another's files.
TEST_F(RunnerTest, NewCertificateSupersedesTheRowsOfItsFolder)
{
    const auto older = insert_renewing_certificate(0);
    run_sql("UPDATE certificates SET status='expired'");
    CertificateRecord production;
    production.domain = k_domain;
    production.challenge_type = "http01";
    production.directory = "production";
    production.cert_chain_path = "/p/fullchain.pem";
    production.private_key_path = "/p/privkey.pem";
    production.issued_at = "2026-01-01T00:00:00+00:00";
    production.expires_at = "2026-04-01T00:00:00+00:00";
    {
        auto db = state->db()->lock();
        ASSERT_TRUE(insert_certificate_record(*db, production));
    }
    run_issue_job_with(make_job(), issuing());
    auto status = status_of(k_job_id);
    ASSERT_EQ(status.state, JobState::Completed);
    EXPECT_FALSE(certificate(older));
    auto db = state->db()->lock();
    auto rows = list_certificate_records(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    for (const auto& row : *rows) {
        SCOPED_TRACE(row.directory);
        EXPECT_TRUE(row.id == *status.cert_id || row.directory == "production");
    }
}

TEST_F(RunnerTest, FlowThatThrowsFailsTheJobOnce)
{
    IssueJob job = make_job();
    const auto log_id = job.job_log_id;
    run_issue_job_with(std::move(job), [](IssueJob&) -> Result<IssuedCertificate> { throw std::runtime_error("boom"); });
    auto status = status_of(k_job_id);
    EXPECT_EQ(status.state, JobState::Failed);
    EXPECT_EQ(status.error_code, "ERR_INTERNAL");
    EXPECT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(job_log(log_id).status, "failed");
}

// A 90-day certificate is renewed 30 days before it ends; a shorter one never within the first
// third of its lifetime, which would renew it again at every check.
TEST_F(RunnerTest, RenewalDateIsThirtyDaysBeforeExpiryButNotInTheFirstThird)
{
    const struct {
        const char* issued_at;
        const char* not_after;
        std::optional<std::string> renew_after;
    } cases[] = {
        {"2026-12-15T08:00:00+00:00", "2027-03-15T08:00:00+00:00", "2027-02-13T08:00:00+00:00"},
        {"2026-12-15T08:00:00+00:00", "2027-03-15T10:00:00+02:00", "2027-02-13T08:00:00+00:00"},
        {"2026-12-15T08:00:00+00:00", "2026-12-21T08:00:00+00:00", "2026-12-17T08:00:00+00:00"},
        {"2026-12-15T08:00:00+00:00", "2027-01-14T08:00:00+00:00", "2026-12-25T08:00:00+00:00"},
        {"2026-12-15T08:00:00+00:00", "2027-03-15", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.issued_at) + " .. " + c.not_after);
        EXPECT_EQ(renewal_date_for(*parse_rfc3339(c.issued_at), c.not_after), c.renew_after);
    }
}

// A certificate whose renewal date falls within the cool-down after its issue is due as soon as
// it is stored: its job warns, and the renewal check never takes it up (it would only bring
// another like it); one that lives long enough for a renewal a cool-down later is a plain one.
TEST_F(RunnerTest, ACertificateDueAtItsIssueWarnsAndIsLeftOutOfTheRenewalCheck)
{
    const SystemTime issued = *parse_rfc3339("2026-12-15T08:00:00+00:00");
    const struct {
        const char* not_after;
        bool warned;
    } cases[] = {
        {"2026-12-15T08:01:00+00:00", true},
        {"2026-12-15T08:29:59+00:00", true},
        {"2026-12-15T08:30:00+00:00", false},
        {"2026-12-15T20:00:00+00:00", false},
        {"2027-03-15T08:00:00+00:00", false},
        {"2027-03-15", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.not_after);
        const auto warning = due_at_issue_warning(issued, c.not_after);
        EXPECT_EQ(warning.has_value(), c.warned);
        auto end = parse_rfc3339(c.not_after);
        if (!end)
            continue;
        CertificateRecord row;
        row.status = CertificateStatus::Issued;
        row.issued_at = format_rfc3339_utc(issued);
        row.expires_at = c.not_after;
        // Whenever the check looks, before the end and after it.
        for (auto at : {issued + std::chrono::seconds(30), *end - std::chrono::seconds(1), *end + std::chrono::hours(1)}) {
            const bool due = renewal_due(row, at);
            if (c.warned) {
                EXPECT_FALSE(due);
            } else if (at > renewal_date(issued, *end)) {
                EXPECT_TRUE(due);
            }
        }
    }
}

}  // namespace
}  // namespace ombri
