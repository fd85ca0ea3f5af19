// Whole issue jobs through the headless driver and the real dispatcher, against Pebble and
// challtestsrv on 127.0.0.1: the events in order, the job's status, the stored rows and the
// files on disk.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"
#include "support/cert_checks.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/driver_process.hpp"
#include "support/pebble.hpp"
#include "support/tcp_listener.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using test::DriverProcess;
using test::Pebble;
using test::PebbleOptions;
using test::TempDir;

struct CertificateRow {
    std::int64_t id = 0;
    std::string domain;
    std::string alt_names;
    std::string challenge_type;
    std::string directory;
    std::string status;
    std::string cert_chain_path;
    std::string private_key_path;
    std::optional<std::string> issuer;
    std::string expires_at;
    std::optional<std::string> renew_after;
};

struct JobLogRow {
    std::string job_type;
    std::string target;
    std::string status;
    std::optional<std::string> error_code;
    std::optional<std::string> detail;
    std::optional<std::string> finished_at;
};

class IssueEndToEnd : public ::testing::Test {
protected:
    // Pebble validates HTTP-01 on `pebble_http_port`; the driver's responder listens on
    // `driver_http_port` (the same unless a test wants nothing to answer).
    void start(std::uint16_t pebble_http_port = 0, std::uint16_t driver_http_port = 0)
    {
        if (pebble_http_port == 0)
            pebble_http_port = test::pick_free_port();
        if (driver_http_port == 0)
            driver_http_port = pebble_http_port;
        PebbleOptions options{pebble_http_port, 0};
        options.authz_reuse_percent = authz_reuse_percent;
        options.strict = strict_authority;
        options.truncating_resolver = truncating_resolver;
        options.always_valid = truncating_resolver;
        pebble = std::make_unique<Pebble>(options);
        std::string directory = pebble->directory_url();
        if (through_proxy) {
            // Pebble names its resources after the host that was asked, so every request of
            // the job goes through the relay.
            proxy = std::make_unique<test::TcpProxy>(pebble->acme_port());
            directory = "https://127.0.0.1:" + std::to_string(proxy->port()) + "/dir";
        }
        std::filesystem::create_directories(m_root / "config");
        std::vector<std::string> env{
            "OMBRI_ACME_DIRECTORY_URL=" + directory,
            "OMBRI_ACME_CA_FILE=" + pebble->https_root_file().string(),
            "OMBRI_DNS_RESOLVERS=" + pebble->dns_address(),
            "XDG_CONFIG_HOME=" + (m_root / "config").string(),
            "XDG_DATA_HOME=" + (m_root / "xdg-data").string(),
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        driver_env = env;
        driver = std::make_unique<DriverProcess>(data_dir(), env);
        auto set = driver->call("set_setting", {{"key", "http01_port"}, {"value", std::to_string(driver_http_port)}});
        ASSERT_TRUE(set.contains("ok")) << json::dump(set);
    }

    std::filesystem::path data_dir() const { return m_root / "data"; }

    // A Cloudflare provider with the stand-in's token "e2e-token".
    void save_cloudflare_provider(std::int64_t& provider_id)
    {
        json::Json cfg = {{"kind", "cloudflare"}, {"label", "cf"}, {"config", {{"api_token", "e2e-token"}}}};
        auto saved = driver->call("save_provider", {{"cfg", cfg}});
        ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_number_integer()) << json::dump(saved);
        provider_id = saved["ok"].get<std::int64_t>();
    }

    std::string start_issue(const std::string& domain, const std::vector<std::string>& alt_names,
                            const std::string& challenge, bool manual,
                            std::optional<std::int64_t> provider_id = std::nullopt)
    {
        json::Json req = json::Json::object();
        req["domain"] = domain;
        req["alt_names"] = alt_names;
        req["challenge_type"] = challenge;
        req["provider_id"] = provider_id ? json::Json(*provider_id) : json::Json(nullptr);
        req["dns_manual"] = manual;
        req["directory"] = "staging";
        req["contact_email"] = "ops@example.org";
        auto answer = driver->call("start_issue", {{"req", req}});
        if (!answer.contains("ok") || !answer["ok"].is_string()) {
            ADD_FAILURE() << "start_issue refused: " << json::dump(answer);
            return {};
        }
        std::string job_id = answer["ok"].get<std::string>();
        EXPECT_EQ(job_id.size(), 36u);
        return job_id;
    }

    // Waits for the two closing events and checks that they are the last ones, in order.
    json::Json wait_finished(const std::string& job_id)
    {
        auto finished = driver->wait_event("acme://job-finished");
        auto changed = driver->wait_event("certs://changed");
        EXPECT_TRUE(changed["payload"].is_null());
        EXPECT_EQ(finished["payload"]["job_id"], job_id);
        auto names = driver->event_names();
        EXPECT_GE(names.size(), 2u);
        if (names.size() >= 2) {
            EXPECT_EQ(names[names.size() - 2], "acme://job-finished");
            EXPECT_EQ(names.back(), "certs://changed");
        }
        return finished["payload"];
    }

    // The progress events of the job: every one names it and none comes after the closing
    // events. (Percents restart per authorization: serving all, then validating each.)
    std::vector<std::string> progress_stages(const std::string& job_id)
    {
        std::vector<std::string> stages;
        bool closed = false;
        for (const auto& e : driver->events()) {
            std::string name = e.value("event", "");
            if (name == "acme://job-finished")
                closed = true;
            if (name != "acme://job-progress")
                continue;
            EXPECT_FALSE(closed) << "progress after the end: " << json::dump(e);
            const auto& p = e["payload"];
            EXPECT_EQ(p["job_id"], job_id);
            EXPECT_FALSE(p.contains("detail"));
            int percent = p["percent"].get<int>();
            EXPECT_TRUE(percent >= 8 && percent <= 95) << json::dump(p);
            stages.push_back(p["stage"].get<std::string>());
        }
        return stages;
    }

    json::Json job_status(const std::string& job_id)
    {
        auto answer = driver->call("get_job_status", {{"jobId", job_id}});
        EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
        return answer.value("ok", json::Json());
    }

    // The rows, read from the SQLite file itself once the driver has exited.
    std::vector<CertificateRow> certificate_rows()
    {
        std::vector<CertificateRow> rows;
        auto db = Database::open(data_dir() / "ssl_cert.db", OpenMode::ReadOnly);
        EXPECT_TRUE(db) << (db ? "" : db.error().text());
        if (!db)
            return rows;
        auto stmt = db->prepare(
            "SELECT id, domain, alt_names, challenge_type, directory, status, cert_chain_path, private_key_path, "
            "issuer, expires_at, renew_after FROM certificates ORDER BY id");
        EXPECT_TRUE(stmt);
        while (stmt && *stmt->step()) {
            rows.push_back(CertificateRow{*stmt->i64("id"), *stmt->text("domain"), *stmt->text("alt_names"),
                                          *stmt->text("challenge_type"), *stmt->text("directory"),
                                          *stmt->text("status"), *stmt->text("cert_chain_path"),
                                          *stmt->text("private_key_path"), *stmt->optional_text("issuer"),
                                          *stmt->text("expires_at"), *stmt->optional_text("renew_after")});
        }
        return rows;
    }

    std::vector<JobLogRow> job_log_rows()
    {
        std::vector<JobLogRow> rows;
        auto db = Database::open(data_dir() / "ssl_cert.db", OpenMode::ReadOnly);
        EXPECT_TRUE(db);
        if (!db)
            return rows;
        auto stmt = db->prepare("SELECT job_type, target, status, error_code, detail, finished_at FROM job_logs "
                                "ORDER BY id");
        EXPECT_TRUE(stmt);
        while (stmt && *stmt->step()) {
            rows.push_back(JobLogRow{*stmt->text("job_type"), *stmt->text("target"), *stmt->text("status"),
                                     *stmt->optional_text("error_code"), *stmt->optional_text("detail"),
                                     *stmt->optional_text("finished_at")});
        }
        return rows;
    }

    void finish_driver()
    {
        auto exit = driver->finish();
        EXPECT_EQ(exit.status, 0);
    }

    // A completed job: its status, its one row, its job-log row and its four files.
    void expect_issued(const std::string& job_id, const json::Json& finished, const std::string& domain,
                       const std::vector<std::string>& alt_names, const std::string& challenge,
                       const std::string& dir_name)
    {
        ASSERT_EQ(finished["ok"], true) << json::dump(finished) << "\n" << pebble->logs();
        EXPECT_EQ(finished["state"], "completed");
        EXPECT_TRUE(finished["error_code"].is_null());
        EXPECT_TRUE(finished["error_detail"].is_null());
        ASSERT_TRUE(finished["cert_id"].is_number_integer());
        const std::int64_t cert_id = finished["cert_id"].get<std::int64_t>();

        EXPECT_EQ(json::dump(job_status(job_id)), R"({"job_id":")" + job_id +
                                                       R"(","state":"completed","stage":"Completed","percent":100,)"
                                                       R"("cert_id":)" +
                                                       std::to_string(cert_id) + R"(,"domain":")" + domain + R"("})");
        finish_driver();

        auto rows = certificate_rows();
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        EXPECT_EQ(row.id, cert_id);
        EXPECT_EQ(row.domain, domain);
        EXPECT_EQ(row.alt_names, json::dump(json::Json(alt_names)));
        EXPECT_EQ(row.challenge_type, challenge);
        EXPECT_EQ(row.directory, "staging");
        EXPECT_EQ(row.status, "issued");
        EXPECT_TRUE(row.issuer && !row.issuer->empty());
        EXPECT_TRUE(row.renew_after) << "expires_at " << row.expires_at;

        auto logs = job_log_rows();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].job_type, "issue");
        EXPECT_EQ(logs[0].target, domain);
        EXPECT_EQ(logs[0].status, "completed");
        EXPECT_EQ(logs[0].error_code, std::nullopt);
        EXPECT_EQ(logs[0].detail, std::nullopt);
        EXPECT_TRUE(logs[0].finished_at);

        const auto cert_dir = data_dir() / "certs" / dir_name;
        EXPECT_EQ(row.cert_chain_path, (cert_dir / "fullchain.pem").string());
        EXPECT_EQ(row.private_key_path, (cert_dir / "privkey.pem").string());
        const std::string chain = test::read_file(cert_dir / "fullchain.pem");
        const std::string key = test::read_file(cert_dir / "privkey.pem");
        EXPECT_TRUE(test::key_matches_certificate(chain, key));
        EXPECT_GE(test::certificate_count(chain), 2);
        std::vector<std::string> wanted{domain};
        wanted.insert(wanted.end(), alt_names.begin(), alt_names.end());
        std::sort(wanted.begin(), wanted.end());
        auto names = test::certificate_dns_names(chain);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, wanted);

        // The readme names the password that opens cert.pfx; another one does not open it.
        const std::string readme = test::read_file(cert_dir / "证书说明.txt");
        const std::string marker = "密码: ";
        auto at = readme.find(marker);
        ASSERT_NE(at, std::string::npos) << readme;
        auto end = readme.find("）", at);
        ASSERT_NE(end, std::string::npos);
        const std::string password = readme.substr(at + marker.size(), end - at - marker.size());
        EXPECT_EQ(password, "804791");
        const std::string pfx = test::read_file(cert_dir / "cert.pfx");
        auto contents = test::open_pkcs12(pfx, password);
        EXPECT_TRUE(contents.opened);
        EXPECT_TRUE(contents.key_matches);
        std::sort(contents.dns_names.begin(), contents.dns_names.end());
        EXPECT_EQ(contents.dns_names, wanted);
        EXPECT_GE(contents.extra_certificates, 1);
        EXPECT_FALSE(test::open_pkcs12(pfx, "not-the-password").opened);
    }

    // The closing state of a job that ended without a certificate.
    void expect_no_certificate(const std::string& job_id, const json::Json& finished, const std::string& domain,
                               const std::string& state, const std::optional<std::string>& code,
                               const std::optional<std::string>& log_detail)
    {
        EXPECT_EQ(finished["ok"], false);
        EXPECT_EQ(finished["state"], state);
        EXPECT_TRUE(finished["cert_id"].is_null());
        auto status = job_status(job_id);
        EXPECT_EQ(status["state"], state);
        EXPECT_EQ(status["percent"], 0);
        EXPECT_FALSE(status.contains("stage"));
        EXPECT_FALSE(status.contains("message"));
        EXPECT_FALSE(status.contains("cert_id"));
        EXPECT_EQ(status["domain"], domain);
        if (code) {
            EXPECT_EQ(finished["error_code"], *code);
            EXPECT_EQ(status["error_code"], *code);
        } else {
            EXPECT_TRUE(finished["error_code"].is_null());
            EXPECT_TRUE(finished["error_detail"].is_null());
            EXPECT_FALSE(status.contains("error_code"));
        }
        finish_driver();
        EXPECT_TRUE(certificate_rows().empty());
        auto logs = job_log_rows();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].target, domain);
        EXPECT_EQ(logs[0].status, state);
        EXPECT_EQ(logs[0].error_code, code ? code : std::optional<std::string>("ERR_CANCELED"));
        if (log_detail) {
            EXPECT_EQ(logs[0].detail, log_detail);
        }
        EXPECT_TRUE(logs[0].finished_at);
    }

    TempDir m_root;
    // Further NAME=value entries for the driver's environment.
    std::vector<std::string> extra_env;
    // The whole environment start() gave the driver.
    std::vector<std::string> driver_env;
    // Whether the driver reaches Pebble through `proxy`.
    bool through_proxy = false;
    // Share of orders to which Pebble gives the account's valid authorizations of their names.
    int authz_reuse_percent = 0;
    // Pebble in its -strict mode.
    bool strict_authority = false;
    // Pebble and the driver ask a resolver that truncates as public ones do; Pebble, which
    // cannot read a truncated answer whole, then validates nothing.
    bool truncating_resolver = false;
    std::unique_ptr<Pebble> pebble;
    std::unique_ptr<test::TcpProxy> proxy;
    std::unique_ptr<DriverProcess> driver;
};

struct HttpCase {
    const char* name;
    std::string domain;
    std::vector<std::string> alt_names;
};

void PrintTo(const HttpCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpIssue : public IssueEndToEnd, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(HttpIssue, IssuesThroughTheBuiltInResponder)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string job_id = start_issue(c.domain, c.alt_names, "http01", false);
    ASSERT_FALSE(job_id.empty());
    auto finished = wait_finished(job_id);

    auto stages = progress_stages(job_id);
    const std::vector<std::string> head{"DirectoryReady", "AccountRegistered", "OrderCreated",
                                        "AuthorizationsFetched", "ChallengePrepared"};
    const std::vector<std::string> tail{"Validated", "CsrSubmitted", "CertReady", "CertDownloaded"};
    ASSERT_GE(stages.size(), head.size() + tail.size()) << pebble->logs();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), stages.begin()));
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), stages.rbegin()));
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengeServed"),
              static_cast<std::ptrdiff_t>(1 + c.alt_names.size()));

    expect_issued(job_id, finished, c.domain, c.alt_names, "http01", c.domain + "@staging");
}

INSTANTIATE_TEST_SUITE_P(Names, HttpIssue,
                         ::testing::Values(HttpCase{"OneName", "shop.ombri.test", {}},
                                           HttpCase{"ThreeNames",
                                                    "shop.ombri.test",
                                                    {"www.ombri.test", "api.ombri.test"}}),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t occurrences(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// In Pebble's log of one job for `names` names: the polls beyond the first of each authorization
// (each authorization is read once before its poll) and beyond the first of the order.
std::size_t repeated_polls(std::string_view log, std::size_t names)
{
    const std::size_t authorizations = occurrences(log, "POST /authZ/ -> calling handler()");
    const std::size_t orders = occurrences(log, "POST /my-order/ -> calling handler()");
    return (authorizations > 2 * names ? authorizations - 2 * names : 0) + (orders > 1 ? orders - 1 : 0);
}

// What a job asks the authority (every job's names are new to the account, so no authorization can
// be reused and each name costs its challenge and its poll). With a known account, the first job of a process reads the
// directory and takes a nonce: 9 requests for one name; a later one needs neither: 7; each
// further name adds its authorization, its challenge and its poll. Registering adds one. An authorization that is still
// pending at its first poll, or an order still processing at its first fetch after the finalize
// request, is asked once more; such polls are counted apart.
TEST_F(IssueEndToEnd, RequestsPerJob)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* what;
        std::string domain;
        std::vector<std::string> alt_names;
        std::size_t requests;
        // Runs in a new driver process on the same data (the account known from the vault).
        bool new_process;
    };
    const std::vector<Case> cases = {
        // Registration is one request, and its account is used without looking it up again.
        {"first job, registering the account", "setup.ombri.test", {}, 10, false},
        {"first job of the next process", "first.ombri.test", {}, 9, true},
        {"later job", "later.ombri.test", {}, 7, false},
        {"later job with three names", "three.ombri.test", {"www.three.ombri.test", "api.three.ombri.test"}, 13,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.new_process) {
            finish_driver();
            driver = std::make_unique<DriverProcess>(data_dir(), driver_env);
        }
        const std::size_t before = pebble->request_count();
        const std::size_t log_before = pebble->pebble_log().size();
        const std::string job_id = start_issue(c.domain, c.alt_names, "http01", false);
        ASSERT_EQ(wait_finished(job_id)["ok"], true) << pebble->logs();
        const std::size_t requests = pebble->request_count() - before;
        const std::size_t repeated =
            repeated_polls(std::string_view(pebble->pebble_log()).substr(log_before), 1 + c.alt_names.size());
        EXPECT_EQ(requests - repeated, c.requests) << requests << " requests, " << repeated << " repeated polls\n"
                                                  << pebble->pebble_log();
    }
}

// One job's progress reports, in order.
struct JobReport {
    std::string stage;
    int percent = 0;
    std::string message;
};

std::vector<JobReport> job_reports(const std::vector<json::Json>& events, const std::string& job_id)
{
    std::vector<JobReport> found;
    for (const auto& e : events) {
        if (e.value("event", "") != "acme://job-progress" || e["payload"]["job_id"] != job_id)
            continue;
        const auto& p = e["payload"];
        found.push_back({p["stage"].get<std::string>(), p["percent"].get<int>(), p["message"].get<std::string>()});
    }
    return found;
}

bool txt_needed_for(const std::vector<json::Json>& events, const std::string& job_id)
{
    return std::any_of(events.begin(), events.end(), [&](const json::Json& e) {
        return e.value("event", "") == "acme://txt-needed" && e["payload"]["jobId"] == job_id;
    });
}

struct ReuseCase {
    const char* name;
    // The first job, which validates every name.
    std::string domain;
    std::vector<std::string> alt_names;
    std::string challenge;
    bool manual = false;
    // The second job: a renewal of the first (`renew`), else a new certificate for these names.
    bool renew = true;
    std::string next_domain;
    std::vector<std::string> next_alt_names;
    // The names of the second job that still need a proof.
    std::vector<std::string> to_prove;
};

struct ReuseMode {
    const char* name;
    bool strict;
};

void PrintTo(const ReuseMode& mode, std::ostream* os)
{
    *os << mode.name;
}

const ReuseCase k_reuse_cases[] = {
    {"http01 renewal", "again.reuse.ombri.test", {}, "http01", false, true, {}, {}, {}},
    {"http01 new names over a validated one",
     "a.reuse.ombri.test",
     {},
     "http01",
     false,
     false,
     "b.reuse.ombri.test",
     {"a.reuse.ombri.test"},
     {"b.reuse.ombri.test"}},
    {"manual dns01 renewal of a wildcard and its base name", "*.wild.reuse.ombri.test", {"wild.reuse.ombri.test"},
     "dns01", true, true, {}, {}, {}},
};

// The authority hands a new order the account's earlier validations of its names, as a public
// authority does within its reuse window (a renewal, another certificate over a name): those
// names get no proof, no self-check, no trigger and no poll, and are reported validated.
class ReusedAuthorizations : public IssueEndToEnd, public ::testing::WithParamInterface<ReuseMode> {
protected:
    // Runs the job to its end, adding the records of a manual job to the DNS server.
    json::Json run_job(const std::string& job_id, bool manual)
    {
        if (manual) {
            auto needed = driver->wait_event("acme://txt-needed")["payload"];
            EXPECT_EQ(needed["jobId"], job_id);
            for (const auto& record : needed["records"])
                pebble->set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
            EXPECT_TRUE(driver->call("confirm_txt", {{"jobId", job_id}}).contains("ok"));
        }
        auto finished = driver->wait_event("acme://job-finished")["payload"];
        EXPECT_EQ(finished["job_id"], job_id);
        return finished;
    }
};

TEST_P(ReusedAuthorizations, NamesValidatedBeforeNeedNoProof)
{
    authz_reuse_percent = 100;
    strict_authority = GetParam().strict;
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& c : k_reuse_cases) {
        SCOPED_TRACE(c.name);
        const std::string first = start_issue(c.domain, c.alt_names, c.challenge, c.manual);
        ASSERT_FALSE(first.empty());
        auto issued = run_job(first, c.manual);
        ASSERT_EQ(issued["ok"], true) << json::dump(issued) << "\n" << pebble->logs();

        const std::size_t log_before = pebble->pebble_log().size();
        std::string next;
        if (c.renew) {
            auto answer = driver->call("renew_now", {{"id", issued["cert_id"]}});
            ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << json::dump(answer);
            next = answer["ok"].get<std::string>();
        } else {
            next = start_issue(c.next_domain, c.next_alt_names, c.challenge, c.manual);
        }
        ASSERT_FALSE(next.empty());
        // A manual job whose names are all validated asks for no record and waits for no
        // confirmation.
        auto finished = run_job(next, c.manual && !c.to_prove.empty());
        ASSERT_EQ(finished["ok"], true) << json::dump(finished) << "\n" << pebble->logs();
        if (c.renew) {
            EXPECT_EQ(finished["cert_id"], issued["cert_id"]);
        }
        EXPECT_EQ(txt_needed_for(driver->events(), next), c.manual && !c.to_prove.empty());

        // Only the names still to prove were served and waited for; every name was reported
        // validated.
        const auto reports = job_reports(driver->events(), next);
        std::vector<std::string> served;
        std::size_t prepared = 0;
        std::size_t waited = 0;
        std::multiset<std::string> validated;
        for (const auto& r : reports) {
            prepared += r.stage == "ChallengePrepared";
            waited += r.stage == "ValidationInProgress";
            if (r.stage == "ChallengeServed")
                served.push_back(r.message);
            if (r.stage == "Validated" && r.percent < 76)
                validated.insert(r.message);
        }
        const bool http01 = c.challenge == "http01";
        EXPECT_EQ(prepared, http01 && !c.to_prove.empty() ? 2u : 0u);
        std::vector<std::string> expected_served;
        for (const auto& name : c.to_prove)
            expected_served.push_back("为 " + name + " 响应验证请求…");
        EXPECT_EQ(served, expected_served);
        EXPECT_EQ(waited, (http01 ? 1u : 2u) * c.to_prove.size());
        std::multiset<std::string> expected_validated;
        const std::string main = c.renew ? c.domain : c.next_domain;
        for (const auto& name : c.renew ? c.alt_names : c.next_alt_names)
            expected_validated.insert(name + " 验证通过");
        expected_validated.insert((main.starts_with("*.") ? main.substr(2) : main) + " 验证通过");
        EXPECT_EQ(validated, expected_validated);
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                                [](const JobReport& r) { return r.stage == "CertDownloaded"; }),
                  1);

        // The authority was asked to validate only the names still to prove.
        const std::string log = pebble->pebble_log().substr(log_before);
        EXPECT_EQ(occurrences(log, "POST /chalZ/ -> calling handler()"), c.to_prove.size()) << log;
    }
    finish_driver();
    auto rows = certificate_rows();
    EXPECT_EQ(rows.size(), 4u);
    for (const auto& row : rows)
        EXPECT_EQ(row.status, "issued") << row.domain;
    for (const auto& log : job_log_rows())
        EXPECT_EQ(log.status, "completed") << log.target << " " << log.detail.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Authority, ReusedAuthorizations,
                         ::testing::Values(ReuseMode{"Default", false}, ReuseMode{"Strict", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IssueEndToEnd, ManualDnsForAWildcardAndItsBaseName)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string job_id = start_issue("*.wild.test", {"wild.test"}, "dns01", true);
    ASSERT_FALSE(job_id.empty());

    auto needed = driver->wait_event("acme://txt-needed")["payload"];
    EXPECT_EQ(needed["jobId"], job_id);
    ASSERT_EQ(needed["records"].size(), 2u) << json::dump(needed);
    for (const auto& record : needed["records"]) {
        // One record name for both: the wildcard's identifier loses its "*.".
        EXPECT_EQ(record["domain"], "wild.test");
        EXPECT_EQ(record["recordName"], "_acme-challenge.wild.test");
        std::vector<std::string> keys;
        for (const auto& item : record.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"domain", "recordName", "value", "zone", "hostRecord"}));
        // What a DNS console takes as the host record: the part in front of the zone.
        EXPECT_EQ(record["zone"], "wild.test");
        EXPECT_EQ(record["hostRecord"], "_acme-challenge");
        pebble->set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
    }
    EXPECT_NE(needed["records"][0]["value"], needed["records"][1]["value"]);
    auto confirmed = driver->call("confirm_txt", {{"jobId", job_id}});
    EXPECT_TRUE(confirmed.contains("ok"));

    auto finished = wait_finished(job_id);
    auto stages = progress_stages(job_id);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengePrepared"), 0);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengeServed"), 1);

    // The txt-needed event came before any validation report.
    std::vector<std::string> order;
    for (const auto& e : driver->events()) {
        std::string name = e.value("event", "");
        if (name == "acme://txt-needed")
            order.push_back(name);
        else if (name == "acme://job-progress")
            order.push_back(e["payload"]["stage"].get<std::string>());
    }
    auto txt_at = std::find(order.begin(), order.end(), "acme://txt-needed");
    ASSERT_NE(txt_at, order.end());
    EXPECT_EQ(std::find(order.begin(), txt_at, "ValidationInProgress"), txt_at);

    expect_issued(job_id, finished, "*.wild.test", {"wild.test"}, "dns01", "_.wild.test@staging");
}

// The wildcard and its base name at a name where earlier tries left six records: the set is more
// than one UDP answer holds, and the driver's wait reads it whole over TCP from the resolver that
// truncates it.
TEST_F(IssueEndToEnd, ManualDnsRecordsPastOneUdpAnswerAreFoundOverTcp)
{
    truncating_resolver = true;
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string name = "_acme-challenge.a-name-that-fills-the-answer.wild.test";
    for (int i = 0; i < 6; ++i)
        pebble->set_txt(name, "left-by-an-earlier-try-" + std::to_string(10 + i) + "-" + std::string(16, 'x'));
    const std::string job_id =
        start_issue("*.a-name-that-fills-the-answer.wild.test", {"a-name-that-fills-the-answer.wild.test"}, "dns01", true);
    ASSERT_FALSE(job_id.empty());
    auto needed = driver->wait_event("acme://txt-needed")["payload"];
    ASSERT_EQ(needed["records"].size(), 2u) << json::dump(needed);
    for (const auto& record : needed["records"])
        pebble->set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
    EXPECT_TRUE(driver->call("confirm_txt", {{"jobId", job_id}}).contains("ok"));

    auto finished = wait_finished(job_id);
    EXPECT_GT(pebble->resolver()->truncated_answers(), 0u);
    EXPECT_GT(pebble->resolver()->tcp_questions(), 0u);
    expect_issued(job_id, finished, "*.a-name-that-fills-the-answer.wild.test",
                  {"a-name-that-fills-the-answer.wild.test"}, "dns01",
                  "_.a-name-that-fills-the-answer.wild.test@staging");
}

// The records go through a Cloudflare stand-in, which publishes them at the DNS server that
// Pebble and the propagation wait ask, and withdraws them when they are deleted.
TEST_F(IssueEndToEnd, DnsThroughACloudflareAccount)
{
    test::CloudflareStandin cloudflare("e2e-token", {{"ombri.test", "zone-e2e"}});
    std::vector<std::string> published;
    std::mutex published_mutex;
    cloudflare.on_created([&](const test::CloudflareRecord& record) {
        pebble->set_txt(record.name, record.content);
        std::lock_guard lock(published_mutex);
        published.push_back(record.name);
    });
    cloudflare.on_deleted([&](const test::CloudflareRecord& record) { pebble->clear_txt(record.name); });
    extra_env.push_back("OMBRI_CLOUDFLARE_API_BASE=" + cloudflare.base_url());
    ASSERT_NO_FATAL_FAILURE(start());

    std::int64_t provider_id = 0;
    ASSERT_NO_FATAL_FAILURE(save_cloudflare_provider(provider_id));

    const std::string job_id = start_issue("*.dns.ombri.test", {"dns.ombri.test"}, "dns01", false, provider_id);
    ASSERT_FALSE(job_id.empty());
    auto finished = wait_finished(job_id);

    auto stages = progress_stages(job_id);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengePrepared"), 0);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengeServed"), 2);
    for (const auto& e : driver->events())
        EXPECT_NE(e.value("event", ""), "acme://txt-needed");
    {
        std::lock_guard lock(published_mutex);
        EXPECT_EQ(published, (std::vector<std::string>{"_acme-challenge.dns.ombri.test",
                                                       "_acme-challenge.dns.ombri.test"}));
    }
    EXPECT_TRUE(cloudflare.faults().empty());
    // Both records are removed once the certificate is downloaded.
    EXPECT_TRUE(cloudflare.records().empty());

    expect_issued(job_id, finished, "*.dns.ombri.test", {"dns.ombri.test"}, "dns01", "_.dns.ombri.test@staging");
}

// Three names through the stand-in: three records, placed one after the other before any
// validation, all removed after the download.
TEST_F(IssueEndToEnd, DnsForThreeNamesThroughACloudflareAccount)
{
    test::CloudflareStandin cloudflare("e2e-token", {{"ombri.test", "zone-e2e"}});
    cloudflare.on_created([&](const test::CloudflareRecord& record) { pebble->set_txt(record.name, record.content); });
    cloudflare.on_deleted([&](const test::CloudflareRecord& record) { pebble->clear_txt(record.name); });
    extra_env.push_back("OMBRI_CLOUDFLARE_API_BASE=" + cloudflare.base_url());
    ASSERT_NO_FATAL_FAILURE(start());
    std::int64_t provider_id = 0;
    ASSERT_NO_FATAL_FAILURE(save_cloudflare_provider(provider_id));

    const std::vector<std::string> alt_names{"b.three.ombri.test", "c.three.ombri.test"};
    const std::string job_id =
        start_issue("a.three.ombri.test", alt_names, "dns01", false, provider_id);
    ASSERT_FALSE(job_id.empty());
    auto finished = wait_finished(job_id);

    auto stages = progress_stages(job_id);
    auto first_validation = std::find(stages.begin(), stages.end(), "ValidationInProgress");
    EXPECT_EQ(std::count(stages.begin(), first_validation, "ChallengeServed"), 3);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ChallengeServed"), 3);
    EXPECT_TRUE(cloudflare.faults().empty());
    EXPECT_TRUE(cloudflare.records().empty());
    expect_issued(job_id, finished, "a.three.ombri.test", alt_names, "dns01", "a.three.ombri.test@staging");
}

// The records are created but never become visible, so every name waits at once; a cancel then
// ends the job without waiting for the two-minute limit of the wait.
TEST_F(IssueEndToEnd, CanceledWhileThreeNamesAreValidated)
{
    test::CloudflareStandin cloudflare("e2e-token", {{"ombri.test", "zone-e2e"}});
    extra_env.push_back("OMBRI_CLOUDFLARE_API_BASE=" + cloudflare.base_url());
    ASSERT_NO_FATAL_FAILURE(start());
    std::int64_t provider_id = 0;
    ASSERT_NO_FATAL_FAILURE(save_cloudflare_provider(provider_id));

    const std::string job_id = start_issue("a.stuck.ombri.test", {"b.stuck.ombri.test", "c.stuck.ombri.test"},
                                           "dns01", false, provider_id);
    ASSERT_FALSE(job_id.empty());
    // All three names wait for their records at the same time. Their reports interleave, and the
    // percent shown never goes down: each lies between the first name's and the third's.
    std::vector<int> waiting;
    while (waiting.size() < 3) {
        auto progress = driver->wait_event("acme://job-progress", std::chrono::seconds(30));
        ASSERT_TRUE(progress.contains("payload")) << "not every name waited for its record";
        const auto& payload = progress["payload"];
        if (payload["stage"] == "ValidationInProgress" && payload["message"] == "等待 DNS 记录生效…")
            waiting.push_back(payload["percent"].get<int>());
    }
    EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end())) << ::testing::PrintToString(waiting);
    EXPECT_GE(waiting.front(), 44);
    EXPECT_LE(waiting.back(), 60);
    EXPECT_TRUE(driver->call("cancel_issue", {{"jobId", job_id}}).contains("ok"));

    auto finished = driver->wait_event("acme://job-finished", std::chrono::seconds(30))["payload"];
    EXPECT_EQ(finished["state"], "canceled") << json::dump(finished);
    driver->wait_event("certs://changed");
    auto stages = progress_stages(job_id);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Validated"), 0);
    expect_no_certificate(job_id, finished, "a.stuck.ombri.test", "canceled", std::nullopt, "任务已取消");
}

TEST_F(IssueEndToEnd, CanceledWhileWaitingForTheRecords)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string job_id = start_issue("cancel.ombri.test", {}, "dns01", true);
    ASSERT_FALSE(job_id.empty());
    driver->wait_event("acme://txt-needed");
    auto canceled = driver->call("cancel_issue", {{"jobId", job_id}});
    EXPECT_TRUE(canceled.contains("ok"));

    auto finished = wait_finished(job_id);
    EXPECT_EQ(json::dump(finished), R"({"cert_id":null,"error_code":null,"error_detail":null,"job_id":")" + job_id +
                                        R"(","ok":false,"state":"canceled"})");
    expect_no_certificate(job_id, finished, "cancel.ombri.test", "canceled", std::nullopt, "任务已取消");
}

TEST_F(IssueEndToEnd, ValidationFailsWhenNothingAnswersTheChallenge)
{
    // Pebble asks a port where nothing listens; the driver's responder is elsewhere.
    const std::uint16_t pebble_port = test::pick_free_port();
    std::uint16_t driver_port = test::pick_free_port();
    while (driver_port == pebble_port)
        driver_port = test::pick_free_port();
    ASSERT_NO_FATAL_FAILURE(start(pebble_port, driver_port));
    const std::string job_id = start_issue("nobody.ombri.test", {}, "http01", false);
    ASSERT_FALSE(job_id.empty());

    auto finished = wait_finished(job_id);
    EXPECT_TRUE(finished["error_detail"].is_string()) << json::dump(finished);
    auto stages = progress_stages(job_id);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "CsrSubmitted"), 0);
    expect_no_certificate(job_id, finished, "nobody.ombri.test", "failed", "ERR_VALIDATION_FAILED", std::nullopt);
}

TEST_F(IssueEndToEnd, TwoHttpJobsForDifferentNamesShareTheResponderPort)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string first = start_issue("one.ombri.test", {}, "http01", false);
    const std::string second = start_issue("two.ombri.test", {}, "http01", false);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::map<std::string, json::Json> finished;
    for (int i = 0; i < 2; ++i) {
        auto payload = driver->wait_event("acme://job-finished")["payload"];
        finished[payload["job_id"].get<std::string>()] = payload;
    }
    for (const auto& id : {first, second}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(finished[id]["state"], "completed") << json::dump(finished[id]) << "\n" << pebble->logs();
    }
    finish_driver();
    auto rows = certificate_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& log : job_log_rows())
        EXPECT_EQ(log.status, "completed") << log.target;
}

// The process ends while a job is in the middle of its work, by the tray's quit (at once, with
// status 0) or by a kill; the next start closes the job's row as failed.
TEST_F(IssueEndToEnd, ProcessEndingDuringAJobLeavesARowThatTheNextStartCloses)
{
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "kill");
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string job_id = start_issue("quit.ombri.test", {}, "http01", false);
        ASSERT_FALSE(job_id.empty());
        driver->wait_event("acme://job-progress");
        if (quit) {
            driver->write_line(json::Json{{"tray", "quit"}});
            EXPECT_EQ(driver->finish().status, 0);
        } else {
            ::kill(driver->pid(), SIGKILL);
            EXPECT_EQ(driver->finish().status, -1);
        }
        auto logs = job_log_rows();
        ASSERT_EQ(logs.size(), 1u);
        // Unless the job won the race to its end, it was cut off.
        const bool cut_off = logs[0].status == "running";

        driver.reset();
        pebble.reset();
        ASSERT_NO_FATAL_FAILURE(start());
        finish_driver();
        logs = job_log_rows();
        ASSERT_EQ(logs.size(), 1u);
        if (cut_off) {
            EXPECT_EQ(logs[0].status, "failed");
            EXPECT_EQ(logs[0].error_code, std::optional<std::string>("ERR_INTERNAL"));
            EXPECT_EQ(logs[0].detail, std::optional<std::string>("任务中断：应用在任务进行中退出"));
            EXPECT_TRUE(logs[0].finished_at);
        } else {
            EXPECT_NE(logs[0].status, "running");
        }
        driver.reset();
        pebble.reset();
        std::filesystem::remove_all(data_dir());
    }
}

// An authority that accepts the connection and then says nothing more.
class FrozenAuthority {
public:
    FrozenAuthority() = default;
    ~FrozenAuthority()
    {
        if (m_accepted >= 0)
            ::close(m_accepted);
    }
    FrozenAuthority(const FrozenAuthority&) = delete;
    FrozenAuthority& operator=(const FrozenAuthority&) = delete;
    std::uint16_t port() const { return m_listener.port(); }
    // Waits until the client has connected and keeps the connection open, unanswered.
    bool wait_for_client()
    {
        pollfd p{m_listener.fd(), POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            return false;
        m_accepted = ::accept(m_listener.fd(), nullptr, nullptr);
        return m_accepted >= 0;
    }

private:
    test::TcpListener m_listener{"127.0.0.1", 8};
    int m_accepted = -1;
};

TEST_F(IssueEndToEnd, CancelEndsARequestThatTheAuthorityNeverAnswers)
{
    FrozenAuthority authority;
    std::filesystem::create_directories(m_root / "config");
    driver = std::make_unique<DriverProcess>(
        data_dir(), std::vector<std::string>{
                        "OMBRI_ACME_DIRECTORY_URL=https://127.0.0.1:" + std::to_string(authority.port()) + "/dir",
                        "XDG_CONFIG_HOME=" + (m_root / "config").string(),
                        "XDG_DATA_HOME=" + (m_root / "xdg-data").string(),
                    });
    const std::string job_id = start_issue("frozen.ombri.test", {}, "http01", false);
    ASSERT_FALSE(job_id.empty());
    ASSERT_TRUE(authority.wait_for_client());
    EXPECT_TRUE(driver->call("cancel_issue", {{"jobId", job_id}}).contains("ok"));
    // Without the abort the request would hold the job for its 90-second limit, then fail.
    auto finished = driver->wait_event("acme://job-finished", std::chrono::seconds(30))["payload"];
    EXPECT_EQ(finished["state"], "canceled") << json::dump(finished);
    EXPECT_EQ(job_status(job_id)["state"], "canceled");
    finish_driver();
    auto logs = job_log_rows();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].status, "canceled");
    EXPECT_EQ(logs[0].error_code, std::optional<std::string>("ERR_CANCELED"));
}

// The authority stops answering in the middle of the job, after the account, the order and its
// challenges: the job's next request is held. Cancel aborts it and the job ends canceled, which
// puts the name into no cool-down: it can be asked for again at once.
TEST_F(IssueEndToEnd, CancelWhileTheAuthorityStopsAnsweringMidJob)
{
    through_proxy = true;
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string domain = "stall.ombri.test";
    const std::string job_id = start_issue(domain, {}, "dns01", true);
    ASSERT_FALSE(job_id.empty());
    auto needed = driver->wait_event("acme://txt-needed")["payload"];
    for (const auto& record : needed["records"])
        pebble->set_txt(record["recordName"].get<std::string>(), record["value"].get<std::string>());
    proxy->freeze();
    EXPECT_TRUE(driver->call("confirm_txt", {{"jobId", job_id}}).contains("ok"));
    // Once the records are seen, the job asks the authority to validate.
    ASSERT_TRUE(proxy->wait_for_held_request(std::chrono::seconds(180))) << "the job asked the authority nothing more";
    EXPECT_TRUE(driver->call("cancel_issue", {{"jobId", job_id}}).contains("ok"));
    // Without the abort the request would hold the job for its 90-second limit, then fail.
    auto finished = driver->wait_event("acme://job-finished", std::chrono::seconds(30))["payload"];
    EXPECT_EQ(json::dump(finished), R"({"cert_id":null,"error_code":null,"error_detail":null,"job_id":")" + job_id +
                                        R"(","ok":false,"state":"canceled"})");
    EXPECT_EQ(job_status(job_id)["state"], "canceled");

    const std::string again = start_issue(domain, {}, "dns01", true);
    ASSERT_FALSE(again.empty()) << "the canceled job put the name into a cool-down";
    EXPECT_TRUE(driver->call("cancel_issue", {{"jobId", again}}).contains("ok"));
    for (;;) {
        auto payload = driver->wait_event("acme://job-finished", std::chrono::seconds(30))["payload"];
        if (payload["job_id"] == again) {
            EXPECT_EQ(payload["state"], "canceled") << json::dump(payload);
            break;
        }
    }
    finish_driver();
    auto logs = job_log_rows();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].status, "canceled");
    EXPECT_EQ(logs[0].error_code, std::optional<std::string>("ERR_CANCELED"));
    EXPECT_EQ(logs[0].detail, std::optional<std::string>("任务已取消"));
}

}  // namespace
}  // namespace ombri
