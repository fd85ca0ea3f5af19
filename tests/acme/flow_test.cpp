// The issuance flow end to end against Pebble: HTTP-01 through the job's own challenge server,
// DNS-01 through a provider that publishes into Pebble's DNS server, and DNS-01 with records the
// test adds by hand, each on a real application state in a temporary directory.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "acme/account.hpp"
#include "acme/authority_cache.hpp"
#include "acme/authority_overrides.hpp"
#include "acme/flow.hpp"
#include "acme/key_worker.hpp"
#include "acme/runner.hpp"
#include "acme/validation.hpp"
#include "commands/issue.hpp"
#include "common/json.hpp"
#include "dns/cloudflare.hpp"
#include "http01/self_check.hpp"
#include "lib/startup_recovery.hpp"
#include "quillet/akey.hpp"
#include "quillet/auth.hpp"
#include "quillet/dir.hpp"
#include "quillet/trans.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/fake_data_protection.hpp"
#include "support/http_standin.hpp"
#include "support/issue_job.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

// The authority's identifiers become record names, the self-check's host and its Host header.
TEST(AuthorizedNames, OnlyTheRequestedNamesPass)
{
    IssueRequest req;
    req.domain = "*.shop.test";
    req.alt_names = {"www.other.test"};
    auto authorization = [](std::string type, std::string value) {
        quillet::AcmeAuthorization a;
        a.authorization.identifier = {std::move(type), std::move(value)};
        return a;
    };
    struct Case {
        std::vector<quillet::AcmeAuthorization> authorizations;
        bool passes;
    };
    const Case cases[] = {
        {{authorization("dns", "shop.test"), authorization("dns", "www.other.test")}, true},
        {{authorization("dns", "WWW.Other.Test")}, true},
        {{authorization("dns", "shop.test"), authorization("dns", "evil.test")}, false},
        {{authorization("dns", "other.test")}, false},
        {{authorization("dns", "x.shop.test")}, false},
        {{authorization("dns", "shop.test/../x")}, false},
        {{authorization("ip", "shop.test")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorizations.back().authorization.identifier.value);
        auto checked = check_authorized_names(c.authorizations, req);
        EXPECT_EQ(static_cast<bool>(checked), c.passes);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), ErrorCode::OrderCreate);
            EXPECT_EQ(checked.error().message(), "授权的域名不在本次申请中");
        }
    }
}

struct RecordedEvent {
    std::string name;
    json::Json payload;
};

// Keeps every event; `on_event` runs on the emitting thread after the event was kept.
class RecordingSink : public platform::EventSink {
public:
    std::function<void(std::string_view name, const json::Json& payload)> on_event;

    void emit(std::string_view name, const json::Json& payload) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(name), payload});
        }
        m_changed.notify_all();
        if (on_event)
            on_event(name, payload);
    }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::optional<json::Json> wait_for(std::string_view name, std::chrono::seconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        std::optional<json::Json> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& event : m_events)
                if (event.name == name)
                    found = event.payload;
            return found.has_value();
        });
        return found;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

struct Report {
    std::string stage;
    int percent = 0;
    std::string message;
};

std::vector<Report> reports(const RecordingSink& sink)
{
    std::vector<Report> found;
    for (const auto& event : sink.events()) {
        if (event.name != k_job_progress_event)
            continue;
        EXPECT_FALSE(event.payload.contains("detail"));
        found.push_back({event.payload.at("stage").get<std::string>(), event.payload.at("percent").get<int>(),
                         event.payload.at("message").get<std::string>()});
    }
    return found;
}

// The text between `prefix` and `suffix`, or the empty text when `message` is not of that form.
std::string name_in(const std::string& message, std::string_view prefix, std::string_view suffix)
{
    if (!message.starts_with(prefix) || !message.ends_with(suffix) || message.size() < prefix.size() + suffix.size())
        return {};
    return message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
}

bool validating(const Report& r)
{
    return (r.stage == "ValidationInProgress" || r.stage == "Validated") && r.percent < 76;
}

// The percents reported, against `serial`, those of the same reports sent one after another.
// They never go down. The authorizations are validated at once, so the run of their validation
// reports interleaves: within it each percent lies between the highest before the run and the
// run's highest, which it ends with; every other report has the highest percent so far.
void expect_percents(const RecordingSink& sink, const std::vector<int>& serial)
{
    const auto got = reports(sink);
    ASSERT_EQ(got.size(), serial.size());
    std::vector<int> shown;
    for (const auto& report : got)
        shown.push_back(report.percent);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    const auto first = static_cast<std::size_t>(std::find_if(got.begin(), got.end(), validating) - got.begin());
    const auto last = static_cast<std::size_t>(std::find_if_not(got.begin() + static_cast<long>(first), got.end(),
                                                                validating) -
                                               got.begin());
    int highest = 0;
    const int before_run = first == 0 ? 0 : *std::max_element(serial.begin(), serial.begin() + static_cast<long>(first));
    for (std::size_t i = 0; i < serial.size(); ++i) {
        SCOPED_TRACE(i);
        highest = std::max(highest, serial[i]);
        if (i < first || i >= last) {
            EXPECT_EQ(shown[i], highest);
            continue;
        }
        const int run_highest =
            *std::max_element(serial.begin() + static_cast<long>(first), serial.begin() + static_cast<long>(last));
        EXPECT_GE(shown[i], std::max(before_run, serial[first]));
        EXPECT_LE(shown[i], std::max(before_run, run_highest));
        if (i + 1 == last) {
            EXPECT_EQ(shown[i], std::max(before_run, run_highest));
        }
    }
}

// The reports of the run of validation, each authorization's in their own order, whatever the
// interleaving: `expected` lists them authorization after authorization.
void expect_validation_reports(const std::vector<Report>& got, const std::vector<Report>& expected)
{
    std::vector<Report> run;
    std::copy_if(got.begin(), got.end(), std::back_inserter(run), validating);
    ASSERT_EQ(run.size(), expected.size());
    auto key = [](const Report& r) { return r.stage + " " + r.message; };
    std::multiset<std::string> seen, wanted;
    for (const auto& r : run)
        seen.insert(key(r));
    for (const auto& r : expected)
        wanted.insert(key(r));
    EXPECT_EQ(seen, wanted);
}

// A DNS provider whose records go into Pebble's DNS server (unless `publish` is off) and into a
// ledger the test reads. The add at position `fail_add_at` (from 1) fails.
class PebbleDnsProvider : public DnsProvider {
public:
    PebbleDnsProvider(const Pebble& pebble, bool publish) : m_pebble(pebble), m_publish(publish) {}

    std::optional<int> fail_add_at;
    // A record name that is accepted but never published.
    std::string withhold;

    std::string_view provider_kind_name() const override { return "cloudflare"; }

    DnsOperation add_txt_record(std::string_view, std::string_view record_name, std::string_view value) override
    {
        return DnsOperation([this, name = std::string(record_name), value = std::string(value)]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            if (fail_add_at && ++m_adds_tried == *fail_add_at)
                return unexpected(BackendError(ErrorCode::DnsProviderApi, "record refused"));
            if (m_publish && name != withhold)
                m_pebble.set_txt(name, value);
            m_live.emplace_back(name, value);
            ++m_added;
            return {};
        });
    }

    DnsOperation remove_txt_record(std::string_view, std::string_view record_name, std::string_view value) override
    {
        return DnsOperation([this, name = std::string(record_name), value = std::string(value)]() -> Result<void> {
            std::lock_guard lock(m_mutex);
            std::erase(m_live, std::pair(name, value));
            if (m_publish) {
                // The DNS server can only drop every value of a name; the others go back.
                m_pebble.clear_txt(name);
                for (const auto& [other_name, other_value] : m_live)
                    if (other_name == name)
                        m_pebble.set_txt(other_name, other_value);
            }
            ++m_removed;
            return {};
        });
    }

    DnsOperation test_credentials() override
    {
        return DnsOperation([]() -> Result<void> { return {}; });
    }

    std::vector<std::pair<std::string, std::string>> live() const
    {
        std::lock_guard lock(m_mutex);
        return m_live;
    }
    int added() const
    {
        std::lock_guard lock(m_mutex);
        return m_added;
    }
    int removed() const
    {
        std::lock_guard lock(m_mutex);
        return m_removed;
    }

private:
    const Pebble& m_pebble;
    bool m_publish;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_live;
    int m_adds_tried = 0;
    int m_added = 0;
    int m_removed = 0;
};

IssueRequest request(std::string domain, std::vector<std::string> alt_names, std::string challenge_type)
{
    IssueRequest req;
    req.domain = std::move(domain);
    req.alt_names = std::move(alt_names);
    req.challenge_type = std::move(challenge_type);
    req.contact_email = "admin@flow.test";
    return req;
}

// How many DELETE requests the provider stand-in was sent.
int delete_requests(const CloudflareStandin& api)
{
    int deletions = 0;
    for (const auto& request : api.requests())
        deletions += request.method == "DELETE";
    return deletions;
}

bool is_ec_key_pem(const std::string& pem)
{
    return pem.starts_with("-----BEGIN EC PRIVATE KEY-----") && quillet::account_key_from_pem(pem).has_value();
}

class IssueFlowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_authority(0); }

    static void start_authority(int authz_reuse_percent, bool truncating_resolver = false, bool always_valid = false)
    {
        PebbleOptions options{pick_free_port(), 0};
        options.authz_reuse_percent = authz_reuse_percent;
        options.truncating_resolver = truncating_resolver;
        options.always_valid = always_valid;
        s_pebble = new Pebble(options);
        ::setenv("OMBRI_ACME_DIRECTORY_URL", s_pebble->directory_url().c_str(), 1);
        ::setenv("OMBRI_ACME_CA_FILE", s_pebble->https_root_file().c_str(), 1);
        ::setenv("OMBRI_DNS_RESOLVERS", s_pebble->dns_address().c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        ::unsetenv("OMBRI_ACME_DIRECTORY_URL");
        ::unsetenv("OMBRI_ACME_CA_FILE");
        ::unsetenv("OMBRI_DNS_RESOLVERS");
        delete s_pebble;
        s_pebble = nullptr;
    }

    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        set_setting("http01_port", std::to_string(s_pebble->http_port()));

        m_options.timing.poll_interval = 100ms;
        m_options.timing.finalize_interval = 100ms;
        m_options.timing.manual_pause = 100ms;
        m_options.timing.propagation.poll_interval = 100ms;
        m_options.timing.propagation.deadline = 10s;
        // The names of these tests exist only in Pebble's DNS server, so the self-check goes
        // to the job's server on loopback; the flow's own arguments are recorded.
        m_options.self_check = [this](const ChallengeServer& server, std::string_view host, std::string_view token,
                                      std::uint16_t port, const std::function<bool()>& canceled) {
            {
                std::lock_guard lock(m_self_checks_mutex);
                m_self_checks.push_back({std::string(host), port});
            }
            return self_check_challenge(server, "127.0.0.1", token, server.port(), canceled);
        };
    }

    void TearDown() override
    {
        // No removal of a canceled job's records outlives its test.
        wait_for_background_txt_removals();
        if (HasFailure() && s_pebble)
            std::cerr << s_pebble->logs() << "\n";
    }

    void set_setting(std::string_view key, std::string_view value)
    {
        auto db = m_state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, key, value).has_value());
    }

    IssueJob make_job(IssueRequest req, std::unique_ptr<DnsProvider> provider = nullptr)
    {
        IssueJob job = job_on_state(*m_state, std::move(req));
        job.app = &m_sink;
        job.provider = std::move(provider);
        return job;
    }

    std::optional<JobStatus> status_of(const IssueJob& job)
    {
        auto jobs = m_state->jobs()->lock();
        auto it = jobs->find(job.job_id);
        if (it == jobs->end())
            return std::nullopt;
        return it->second;
    }

    std::optional<std::string> stored_secret(const std::string& name)
    {
        auto secret = m_state->secrets()->get_secret(name);
        EXPECT_TRUE(secret.has_value());
        if (!secret || !secret->has_value())
            return std::nullopt;
        return std::string((*secret)->view());
    }

    void expect_certificate(const Result<IssuedCertificate>& issued)
    {
        ASSERT_TRUE(issued.has_value()) << issued.error().to_text() << " / " << issued.error().detail().value_or("");
        EXPECT_TRUE(issued->chain_pem.starts_with("-----BEGIN CERTIFICATE-----"));
        EXPECT_TRUE(issued->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
        EXPECT_FALSE(issued->issuer.empty());
        EXPECT_TRUE(issued->not_after.ends_with("+00:00")) << issued->not_after;
    }

    static Pebble* s_pebble;
    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
    RecordingSink m_sink;
    FlowOptions m_options;
    std::mutex m_self_checks_mutex;
    std::vector<std::pair<std::string, std::uint16_t>> m_self_checks;
};

Pebble* IssueFlowTest::s_pebble = nullptr;

TEST_F(IssueFlowTest, Http01OneNameReportsEveryStageInOrder)
{
    IssueJob job = make_job(request("one.flow.test", {}, "http01"));
    const auto port = std::to_string(s_pebble->http_port());

    auto issued = run_flow_as_stored(job, m_options);
    expect_certificate(issued);

    const std::vector<Report> expected = {
        {"DirectoryReady", 8, "连接 Let's Encrypt 服务…"},
        {"AccountRegistered", 16, "注册 / 加载账户…"},
        {"OrderCreated", 24, "创建证书订单…"},
        {"AuthorizationsFetched", 32, "获取域名授权…"},
        {"ChallengePrepared", 38, "启动 80 端口验证服务…"},
        {"ChallengePrepared", 38,
         "注意：Let's Encrypt 的 HTTP-01 验证始终访问 80 端口，当前配置监听 " + port +
             " 端口，请确认 80 端口已转发到该端口（反向代理），否则验证会失败"},
        {"ChallengeServed", 42, "为 one.flow.test 响应验证请求…"},
        {"ValidationInProgress", 45, "等待 Let's Encrypt 验证 one.flow.test…"},
        {"Validated", 47, "one.flow.test 验证通过"},
        {"Validated", 76, "确认所有域名验证结果…"},
        {"CsrSubmitted", 82, "提交证书签发请求…"},
        {"CertReady", 90, "证书签发完成，下载中…"},
        {"CertDownloaded", 95, "证书下载完成"},
    };
    const auto got = reports(m_sink);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].stage, expected[i].stage);
        EXPECT_EQ(got[i].percent, expected[i].percent);
        EXPECT_EQ(got[i].message, expected[i].message);
    }
    for (const auto& event : m_sink.events()) {
        ASSERT_EQ(event.name, k_job_progress_event);
        EXPECT_EQ(event.payload.at("job_id"), job.job_id);
    }

    // The self-check asks port 80 of the name, whatever port the server listens on.
    ASSERT_EQ(m_self_checks.size(), 1u);
    EXPECT_EQ(m_self_checks[0], std::pair(std::string("one.flow.test"), std::uint16_t{80}));

    auto status = status_of(job);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, JobState::Running);
    EXPECT_EQ(status->stage, JobStage::CertDownloaded);
    EXPECT_EQ(status->percent, 95);
    EXPECT_EQ(status->domain, "one.flow.test");
    EXPECT_FALSE(status->cert_id.has_value());

    EXPECT_TRUE(is_ec_key_pem(stored_secret("acme_account:staging:admin@flow.test").value_or("")));

    // The server is gone: its port can be taken again.
    EXPECT_TRUE(start_challenge_server(s_pebble->http_port()).has_value());
}

// The request may carry its main name again among the others: the order and the certificate
// still hold it once.
TEST_F(IssueFlowTest, MainNameRepeatedAmongTheOthersIssuesOneCertificateForIt)
{
    IssueJob job = make_job(request("twice.flow.test", {"www.twice.flow.test", "twice.flow.test"}, "http01"));
    auto issued = run_flow_as_stored(job, m_options);
    expect_certificate(issued);
}

TEST_F(IssueFlowTest, Http01ThreeNamesWithFailingSelfCheckStillValidate)
{
    set_setting("cert_key_type", "ecc");
    const std::uint16_t closed_port = pick_free_port();
    m_options.self_check = [closed_port](const ChallengeServer& server, std::string_view, std::string_view token,
                                         std::uint16_t, const std::function<bool()>& canceled) {
        return self_check_challenge(server, "127.0.0.1", token, closed_port, canceled);
    };
    IssueJob job = make_job(request("a.flow.test", {"b.flow.test", "c.flow.test"}, "http01"));
    job.request.dns_manual = true;  // no effect on HTTP-01

    auto issued = run_flow_as_stored(job, m_options);
    expect_certificate(issued);

    expect_percents(m_sink, {8, 16, 24, 32, 38, 38, 42, 50, 58, 45, 47, 53, 55, 61, 63, 76, 82, 90, 95});
    // The authorizations come in the authority's order, which need not be the request's; each
    // name's self-check warning comes before its validation.
    const auto got = reports(m_sink);
    for (std::size_t i = 6; i < 9; ++i) {
        const std::string name = name_in(got[i].message, "为 ", " 响应验证请求…");
        SCOPED_TRACE(name);
        auto warned = std::find_if(got.begin(), got.end(), [&](const Report& r) {
            return r.message.starts_with("本机自检未通过（") &&
                   r.message.ends_with("），继续等待 Let's Encrypt 验证 " + name + "…");
        });
        auto validated = std::find_if(got.begin(), got.end(),
                                      [&](const Report& r) { return r.message == name + " 验证通过"; });
        ASSERT_NE(warned, got.end());
        ASSERT_NE(validated, got.end());
        EXPECT_LT(warned, validated);
    }
    for (const auto& event : m_sink.events())
        EXPECT_NE(event.name, k_txt_needed_event);
}

TEST_F(IssueFlowTest, Dns01ThroughProviderRemovesItsRecordsAfterSuccess)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, true);
    PebbleDnsProvider& provider = *owned;
    IssueJob job = make_job(request("d1.flow.test", {"d2.flow.test", "d3.flow.test"}, "dns01"), std::move(owned));

    auto issued = run_flow_as_stored(job, m_options);
    expect_certificate(issued);

    expect_percents(m_sink, {8, 16, 24, 32, 42, 50, 58, 44, 46, 48, 52, 54, 56, 60, 62, 64, 76, 82, 90, 95});
    const auto got = reports(m_sink);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Report& r) { return r.message == "等待 DNS 记录生效…"; }),
              3);
    for (std::size_t i = 4; i < 7; ++i) {
        const std::string name = name_in(got[i].message, "向 DNS 添加验证记录 _acme-challenge.", "…");
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.ends_with(".flow.test")) << got[i].message;
        auto waiting = std::find_if(got.begin(), got.end(),
                                    [&](const Report& r) { return r.message == "等待 Let's Encrypt 验证 " + name + "…"; });
        auto validated = std::find_if(got.begin(), got.end(),
                                      [&](const Report& r) { return r.message == name + " 验证通过"; });
        ASSERT_NE(waiting, got.end());
        ASSERT_NE(validated, got.end());
        EXPECT_LT(waiting, validated);
    }
    EXPECT_EQ(provider.added(), 3);
    // The records come back with the certificate, to go once it is stored.
    EXPECT_EQ(provider.removed(), 0);
    ASSERT_EQ(issued->txt_records.size(), 3u);
    remove_created_txt_records(job.provider.get(), issued->txt_records);
    EXPECT_EQ(provider.removed(), 3);
    EXPECT_TRUE(provider.live().empty());
}

// Two of three names fail, each after its own validation; whichever fails first in time, the
// job reports the first of them in the order of the authorizations.
TEST_F(IssueFlowTest, Http01FailureOfTheFirstFailingNameInOrderIsReported)
{
    // Another holder of the shared listener serves a wrong answer for the token of a failing
    // name, just before its trigger.
    std::mutex mutex;
    std::vector<ChallengeServer> saboteurs;
    auto checked = m_options.self_check;
    const std::string good_name = "ok.fail.flow.test";
    m_options.self_check = [&](const ChallengeServer& server, std::string_view host, std::string_view token,
                               std::uint16_t port, const std::function<bool()>& canceled) {
        auto result = checked(server, host, token, port, canceled);
        if (host != good_name) {
            auto saboteur = start_challenge_server(server.port());
            EXPECT_TRUE(saboteur.has_value());
            if (saboteur) {
                add_challenge_token(*saboteur, std::string(token), "wrong answer for " + std::string(host));
                std::lock_guard lock(mutex);
                saboteurs.push_back(std::move(*saboteur));
            }
        }
        return result;
    };
    IssueJob job = make_job(request("x.fail.flow.test", {good_name, "y.fail.flow.test"}, "http01"));

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::ValidationFailed);
    EXPECT_EQ(issued.error().message(), "域名所有权验证失败");

    // The order of the authorizations, from the reports of their publication.
    std::vector<std::string> order;
    for (const auto& report : reports(m_sink))
        if (report.stage == "ChallengeServed")
            order.push_back(name_in(report.message, "为 ", " 响应验证请求…"));
    ASSERT_EQ(order.size(), 3u);
    std::erase(order, good_name);
    const std::string detail = issued.error().detail().value_or("");
    EXPECT_NE(detail.find("wrong answer for " + order[0]), std::string::npos) << detail;
    EXPECT_EQ(detail.find("wrong answer for " + order[1]), std::string::npos) << detail;
    for (const auto& report : reports(m_sink))
        EXPECT_NE(report.stage, "CsrSubmitted");
}

// Every name waits for its record at once: a name whose record never shows up holds back
// neither the validation of the others nor their reports.
TEST_F(IssueFlowTest, Dns01NamesAreValidatedAtOnce)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, true);
    owned->withhold = "_acme-challenge.late2.flow.test";
    IssueJob job = make_job(request("late1.flow.test", {"late2.flow.test", "late3.flow.test"}, "dns01"),
                            std::move(owned));
    m_options.timing.propagation.deadline = 600s;
    // Once the two others are through, the job is canceled: the one name still waits.
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    std::atomic<int> validated{0};
    m_sink.on_event = [&](std::string_view, const json::Json& payload) {
        if (payload.value("stage", "") == "Validated" && ++validated == 2)
            cancel->store(true);
    };

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
    std::vector<std::string> messages;
    for (const auto& report : reports(m_sink))
        if (report.stage == "Validated")
            messages.push_back(report.message);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"late1.flow.test 验证通过", "late3.flow.test 验证通过"}));
}

// A cancel while every name waits for its record ends all of them, well before the wait's limit.
TEST_F(IssueFlowTest, Dns01CancelDuringConcurrentValidationEndsEveryName)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, false);
    PebbleDnsProvider& provider = *owned;
    IssueJob job = make_job(request("k1.flow.test", {"k2.flow.test", "k3.flow.test"}, "dns01"), std::move(owned));
    m_options.timing.propagation.deadline = 600s;
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    std::atomic<int> waiting{0};
    m_sink.on_event = [&](std::string_view, const json::Json& payload) {
        if (payload.value("message", "") == "等待 DNS 记录生效…" && ++waiting == 3)
            cancel->store(true);
    };

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(issued.error().message(), "任务已取消");
    EXPECT_EQ(waiting.load(), 3);
    EXPECT_EQ(provider.added(), 3);
    wait_for_background_txt_removals();
    EXPECT_TRUE(provider.live().empty());
    for (const auto& report : reports(m_sink))
        EXPECT_NE(report.stage, "Validated");
}

// A cancel while the provider's API keeps the record's request waiting ends the job canceled at
// once: the provider's request runs on a pool thread, and the job's cancel reaches it there. (The
// stand-in answers one request at a time, so the request waits in the answer's body, and the
// clean-up that follows, of the record that request may have made, is answered.)
TEST_F(IssueFlowTest, Dns01CancelReachesTheProviderRequest)
{
    bool first = true;
    std::shared_ptr<Flag> cancel;
    std::optional<std::chrono::steady_clock::time_point> canceled_at;
    HttpStandin api([&](const StandinRequest&) {
        StandinAnswer answer{200, R"({"success":true,"result":[{"id":"z1"}]})"};
        if (std::exchange(first, false)) {
            canceled_at = std::chrono::steady_clock::now();
            cancel->store(true);
            answer.pause_after = 0;
        }
        return answer;
    });
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", api.url("/client/v4"));
    IssueJob job = make_job(request("slow.flow.test", {}, "dns01"),
                            std::make_unique<CloudflareProvider>(SecretBytes(std::string_view("cf-token"))));
    cancel = job.cancel_flag;
    const std::string job_id = job.job_id;

    run_issue_job_with(std::move(job), [this](IssueJob& running) { return run_issue_flow_with(running, m_options); });
    const auto ended = std::chrono::steady_clock::now();
    api.release();
    wait_for_background_txt_removals();
    ASSERT_TRUE(canceled_at.has_value());
    EXPECT_LT(ended - *canceled_at, 10s);
    auto jobs = m_state->jobs()->lock();
    ASSERT_TRUE(jobs->contains(job_id));
    EXPECT_EQ(jobs->at(job_id).state, JobState::Canceled);
}

// The cancel that ends the job's requests does not end the removal of its records.
TEST_F(IssueFlowTest, Dns01CanceledJobStillRemovesItsRecordsAtTheProvider)
{
    CloudflareStandin api{"cf-token", {{"flow.test", "zone1"}}};
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", api.base_url());
    IssueJob job = make_job(request("kept.flow.test", {}, "dns01"),
                            std::make_unique<CloudflareProvider>(SecretBytes(std::string_view("cf-token"))));
    m_options.timing.propagation.deadline = 600s;
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    m_sink.on_event = [cancel](std::string_view, const json::Json& payload) {
        if (payload.value("message", "") == "等待 DNS 记录生效…")
            cancel->store(true);
    };
    const std::string job_id = job.job_id;

    run_issue_job_with(std::move(job), [this](IssueJob& running) { return run_issue_flow_with(running, m_options); });
    wait_for_background_txt_removals();
    EXPECT_TRUE(api.records().empty());
    EXPECT_EQ(delete_requests(api), 1);
    auto jobs = m_state->jobs()->lock();
    ASSERT_TRUE(jobs->contains(job_id));
    EXPECT_EQ(jobs->at(job_id).state, JobState::Canceled);
}

// A cancel while the create request is in flight: the provider may have made the record all the
// same, and the job removes it.
TEST_F(IssueFlowTest, Dns01CancelDuringTheCreateRemovesTheRecord)
{
    CloudflareStandin api{"cf-token", {{"flow.test", "zone1"}}};
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", api.base_url());
    IssueJob job = make_job(request("inflight.flow.test", {}, "dns01"),
                            std::make_unique<CloudflareProvider>(SecretBytes(std::string_view("cf-token"))));
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    // The record is made, then the answer is late: the cancel ends the request before it comes.
    api.on_created([cancel](const CloudflareRecord&) {
        cancel->store(true);
        std::this_thread::sleep_for(2s);
    });
    const std::string job_id = job.job_id;

    run_issue_job_with(std::move(job), [this](IssueJob& running) { return run_issue_flow_with(running, m_options); });
    wait_for_background_txt_removals();
    EXPECT_TRUE(api.records().empty());
    auto jobs = m_state->jobs()->lock();
    ASSERT_TRUE(jobs->contains(job_id));
    EXPECT_EQ(jobs->at(job_id).state, JobState::Canceled);
}

// A cancel while the provider takes its time over every answer ends the job canceled at once,
// without waiting for the removal of the record that the create may have made: that goes on in
// the background against the slow provider, and reaches it.
TEST_F(IssueFlowTest, Dns01CancelWhileTheProviderIsSlowEndsTheJobBeforeTheCleanUp)
{
    // Holds the provider's answers until the test opens it (30 s at the most).
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool waited_out = false;
        void wait()
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 30s, [&] { return open; }))
                waited_out = true;
        }
        void let_through()
        {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
    } gate;
    CloudflareStandin api{"cf-token", {{"flow.test", "zone1"}}};
    ScopedEnv base("OMBRI_CLOUDFLARE_API_BASE", api.base_url());
    IssueJob job = make_job(request("slow-answers.flow.test", {}, "dns01"),
                            std::make_unique<CloudflareProvider>(SecretBytes(std::string_view("cf-token"))));
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    api.on_created([&](const CloudflareRecord&) {
        cancel->store(true);
        gate.wait();
    });
    api.on_deleted([&](const CloudflareRecord&) { gate.wait(); });
    const std::string job_id = job.job_id;

    run_issue_job_with(std::move(job), [this](IssueJob& running) { return run_issue_flow_with(running, m_options); });
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.open || gate.waited_out) << "the job ended only after the provider answered";
    }
    {
        auto jobs = m_state->jobs()->lock();
        ASSERT_TRUE(jobs->contains(job_id));
        EXPECT_EQ(jobs->at(job_id).state, JobState::Canceled);
    }

    gate.let_through();
    wait_for_background_txt_removals();
    EXPECT_TRUE(api.records().empty());
    EXPECT_EQ(delete_requests(api), 1);
}

// The record whose create failed is removed too: a failure that came without the provider's
// answer may hide a record that was made.
TEST_F(IssueFlowTest, Dns01ProviderFailureRemovesTheRecordsUpToIt)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, true);
    PebbleDnsProvider& provider = *owned;
    provider.fail_add_at = 2;
    IssueJob job = make_job(request("e1.flow.test", {"e2.flow.test", "e3.flow.test"}, "dns01"), std::move(owned));

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::DnsProviderApi);
    EXPECT_EQ(issued.error().message(), "record refused");
    EXPECT_EQ(provider.added(), 1);
    EXPECT_EQ(provider.removed(), 2);
    EXPECT_TRUE(provider.live().empty());
}

TEST_F(IssueFlowTest, Dns01PropagationTimeoutRemovesTheRecords)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, false);
    PebbleDnsProvider& provider = *owned;
    m_options.timing.propagation.deadline = 500ms;
    IssueJob job = make_job(request("f1.flow.test", {"f2.flow.test"}, "dns01"), std::move(owned));

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::DnsPropagationTimeout);
    EXPECT_EQ(provider.added(), 2);
    EXPECT_TRUE(provider.live().empty());
}

TEST_F(IssueFlowTest, Dns01CanceledAfterPublicationRemovesTheRecords)
{
    auto owned = std::make_unique<PebbleDnsProvider>(*s_pebble, false);
    PebbleDnsProvider& provider = *owned;
    IssueJob job = make_job(request("g1.flow.test", {"g2.flow.test"}, "dns01"), std::move(owned));
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    m_sink.on_event = [cancel](std::string_view, const json::Json& payload) {
        if (payload.value("stage", "") == "ValidationInProgress")
            cancel->store(true);
    };

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(issued.error().message(), "任务已取消");
    EXPECT_FALSE(issued.error().detail().has_value());
    EXPECT_EQ(provider.added(), 2);
    wait_for_background_txt_removals();
    EXPECT_TRUE(provider.live().empty());
    EXPECT_EQ(reports(m_sink).back().stage, "ValidationInProgress");
}

// What a DNS console asks for as the host record is the part in front of the registrable domain
// by the Public Suffix List, however many labels the suffix has.
TEST(ManualTxtRecord, HostRecordIsThePartBeforeTheRegistrableDomain)
{
    struct Case {
        const char* domain;
        const char* zone;
        const char* host;
    };
    const Case cases[] = {
        {"shop.example.com", "example.com", "_acme-challenge.shop"},
        {"example.com", "example.com", "_acme-challenge"},
        {"mail.shop.example.co.uk", "example.co.uk", "_acme-challenge.mail.shop"},
        {"www.shop.com.cn", "shop.com.cn", "_acme-challenge.www"},
        {"Mail.Shop.Example.COM", "example.com", "_acme-challenge.Mail.Shop"},
        {"a.b.flow.test", "flow.test", "_acme-challenge.a.b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string name = std::string("_acme-challenge.") + c.domain;
        const auto record = manual_txt_record(c.domain, name, "v");
        EXPECT_EQ(record.zone, c.zone);
        EXPECT_EQ(record.host_record, c.host);
        EXPECT_EQ(record.record_name, name);
        EXPECT_EQ(record.domain, c.domain);
    }
}

TEST_F(IssueFlowTest, ManualDns01ForWildcardAndBaseName)
{
    IssueJob job = make_job(request("*.wild.flow.test", {"wild.flow.test"}, "dns01"));
    job.request.dns_manual = true;
    std::shared_ptr<Flag> confirm = job.confirm_flag;

    // The flag is where the command finds it, as for a job the issue command started.
    (*m_state->confirm_flags()->lock())[job.job_id] = confirm;

    std::optional<json::Json> announced;
    std::optional<json::Json> waiting_status;
    std::optional<JobStatus> confirmed_status;
    std::thread user([&] {
        announced = m_sink.wait_for(k_txt_needed_event, 60s);
        if (!announced)
            return;
        // A page that follows the job only now asks for its status and finds the records there.
        if (auto status = get_job_status(*m_state, job.job_id); status && *status)
            waiting_status = to_json(**status);
        for (const auto& record : announced->at("records"))
            s_pebble->set_txt(record.at("recordName").get<std::string>(), record.at("value").get<std::string>());
        EXPECT_TRUE(confirm_txt(*m_state, job.job_id).has_value());
        confirmed_status = status_of(job);
    });
    auto issued = run_flow_as_stored(job, m_options);
    user.join();
    m_state->confirm_flags()->lock()->erase(job.job_id);
    s_pebble->clear_txt("_acme-challenge.wild.flow.test");
    expect_certificate(issued);

    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->at("jobId"), job.job_id);
    const auto& records = announced->at("records");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(json::dump(record),
                  json::dump(json::Json{{"domain", "wild.flow.test"},
                                        {"recordName", "_acme-challenge.wild.flow.test"},
                                        {"value", record.at("value")},
                                        {"zone", "flow.test"},
                                        {"hostRecord", "_acme-challenge.wild"}}));
    }
    EXPECT_NE(records[0].at("value"), records[1].at("value"));

    ASSERT_TRUE(waiting_status.has_value());
    EXPECT_EQ(waiting_status->at("state"), "running");
    EXPECT_EQ(waiting_status->at("message"), "请添加 2 条 TXT 记录");
    EXPECT_EQ(json::dump(waiting_status->at("txt_records")), json::dump(records));
    // Once confirmed the records are no longer awaited, nor is any later status holding them.
    ASSERT_TRUE(confirmed_status.has_value());
    EXPECT_TRUE(confirmed_status->txt_records.empty());
    auto final_status = status_of(job);
    ASSERT_TRUE(final_status.has_value());
    EXPECT_TRUE(final_status->txt_records.empty());

    expect_percents(m_sink, {8, 16, 24, 32, 42, 44, 46, 48, 52, 54, 56, 76, 82, 90, 95});
    // Each wait for a record says how long it may take, so the page can show the time left; no
    // other report carries a limit.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(m_options.timing.propagation.deadline).count();
    int waits = 0;
    for (const auto& event : m_sink.events()) {
        if (event.name != k_job_progress_event)
            continue;
        SCOPED_TRACE(json::dump(event.payload));
        if (event.payload.at("message") == "等待 DNS 记录生效…") {
            ++waits;
            EXPECT_EQ(event.payload.value("wait_seconds", -1), limit);
        } else {
            EXPECT_FALSE(event.payload.contains("wait_seconds"));
        }
    }
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(reports(m_sink)[4].message, "请添加 2 条 TXT 记录");
}

TEST_F(IssueFlowTest, ManualDns01CanceledDuringTheWait)
{
    IssueJob job = make_job(request("h.flow.test", {}, "dns01"));
    job.request.dns_manual = true;
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    std::thread user([&] {
        if (m_sink.wait_for(k_txt_needed_event, 60s))
            cancel->store(true);
    });
    auto issued = run_flow_as_stored(job, m_options);
    user.join();
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
}

TEST_F(IssueFlowTest, CancelBetweenPublicationAndValidationStopsTheServer)
{
    IssueJob job = make_job(request("cancel.flow.test", {}, "http01"));
    std::shared_ptr<Flag> cancel = job.cancel_flag;
    m_sink.on_event = [cancel](std::string_view, const json::Json& payload) {
        if (payload.value("stage", "") == "ChallengeServed")
            cancel->store(true);
    };

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
    EXPECT_EQ(issued.error().message(), "任务已取消");
    EXPECT_EQ(reports(m_sink).back().stage, "ChallengeServed");
    EXPECT_TRUE(m_self_checks.empty());
    auto status = status_of(job);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->stage, JobStage::ChallengeServed);
    EXPECT_TRUE(start_challenge_server(s_pebble->http_port()).has_value());
}

TEST_F(IssueFlowTest, CanceledBeforeTheStartReportsNothing)
{
    IssueJob job = make_job(request("early.flow.test", {}, "http01"));
    job.cancel_flag->store(true);
    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled);
    EXPECT_TRUE(m_sink.events().empty());
    EXPECT_FALSE(status_of(job).has_value());
}

TEST_F(IssueFlowTest, ValidationFailsWhenNothingAnswersTheChallenge)
{
    // The job's server listens elsewhere; nothing answers on the port Pebble connects to.
    set_setting("http01_port", std::to_string(pick_free_port()));
    IssueJob job = make_job(request("silent.flow.test", {}, "http01"));

    auto issued = run_flow_as_stored(job, m_options);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().code(), ErrorCode::ValidationFailed);
    EXPECT_EQ(issued.error().message(), "域名所有权验证失败");
    EXPECT_TRUE(issued.error().detail().value_or("").starts_with("Validation failed: Failed: "))
        << issued.error().detail().value_or("");
    EXPECT_EQ(reports(m_sink).back().stage, "ValidationInProgress");
}

TEST_F(IssueFlowTest, AccountIsStoredOnceAndReused)
{
    IssueJob first = make_job(request("reuse1.flow.test", {}, "http01"));
    first.request.contact_email = "  admin@flow.test \t";
    first.request.directory = "Production";
    expect_certificate(run_flow_as_stored(first, m_options));
    const std::string name = "acme_account:Production:admin@flow.test";
    const auto key = stored_secret(name);
    ASSERT_TRUE(key.has_value());

    IssueJob second = make_job(request("reuse2.flow.test", {}, "http01"));
    second.request.directory = "Production";
    expect_certificate(run_flow_as_stored(second, m_options));
    EXPECT_EQ(stored_secret(name), key);
}

// The key of a registration whose answer was lost (the process ended, the job was canceled) is in
// the vault, marked as not registered: the next lookup registers with it, and the authority gives
// the account that registration made instead of a second one.
TEST_F(IssueFlowTest, KeyOfALostRegistrationFindsTheAccountItMade)
{
    const std::string contact = "lost@flow.test";
    const std::string key_name = account_secret_name("staging", contact);
    const std::string url_name = account_url_secret_name("staging", contact);
    auto directory = kept_directory(quillet::DirectoryChoice::staging());
    ASSERT_TRUE(directory.has_value()) << directory.error().text();
    auto first = load_or_register_account(*directory, *m_state->secrets(), "staging", contact);
    ASSERT_TRUE(first.has_value()) << first.error().to_text();
    EXPECT_EQ(first->source, AccountSource::Registered);
    const auto made = first->account->transport.key_id;
    ASSERT_TRUE(made.has_value());
    const auto key = stored_secret(key_name);
    ASSERT_TRUE(key.has_value());

    // What the vault holds when the registration's answer never came.
    auto parsed = quillet::account_key_from_pem(*key);
    ASSERT_TRUE(parsed.has_value());
    const std::string thumbprint = quillet::account_key_thumbprint(*parsed).value_or("");
    forget_account_url(directory->url, thumbprint);
    const json::Json unregistered = {{"directory", directory->url}, {"key", thumbprint}, {"registered", false}};
    ASSERT_TRUE(m_state->secrets()->set_secret(url_name, json::dump(unregistered)).has_value());

    auto again = load_or_register_account(*directory, *m_state->secrets(), "staging", contact);
    ASSERT_TRUE(again.has_value()) << again.error().to_text();
    EXPECT_EQ(again->source, AccountSource::Registered);
    EXPECT_EQ(again->account->transport.key_id, made);
    EXPECT_EQ(stored_secret(key_name), key);
    auto record = json::parse(stored_secret(url_name).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->value("account", ""), *made);

    // Kept from here on: the next lookup asks the authority nothing.
    auto kept = load_or_register_account(*directory, *m_state->secrets(), "staging", contact);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_text();
    EXPECT_EQ(kept->source, AccountSource::Kept);
}

TEST_F(IssueFlowTest, UnreadableStoredKeyIsReplaced)
{
    const std::string name = "acme_account:staging:admin@flow.test";
    ASSERT_TRUE(m_state->secrets()->set_secret(name, "not a key").has_value());
    IssueJob job = make_job(request("replace.flow.test", {}, "http01"));
    expect_certificate(run_flow_as_stored(job, m_options));
    EXPECT_TRUE(is_ec_key_pem(stored_secret(name).value_or("")));
}

TEST_F(IssueFlowTest, EmptyContactRegistersWithoutContact)
{
    IssueJob job = make_job(request("nocontact.flow.test", {}, "http01"));
    job.request.contact_email = " ";
    expect_certificate(run_flow_as_stored(job, m_options));
    EXPECT_TRUE(is_ec_key_pem(stored_secret("acme_account:staging:").value_or("")));
}

TEST_F(IssueFlowTest, ReadableKeyIsKeptWhenTheAuthorityCannotBeReached)
{
    auto directory =
        quillet::fetch_directory(with_directory_override(quillet::DirectoryChoice::staging()), authority_trust());
    ASSERT_TRUE(directory.has_value()) << directory.error().text();
    directory->directory.new_account = "https://127.0.0.1:" + std::to_string(pick_free_port()) + "/new-acct";

    auto key = quillet::create_account_key();
    ASSERT_TRUE(key.has_value());
    auto pem = quillet::account_key_to_pem(*key);
    ASSERT_TRUE(pem.has_value());
    const std::string name = "acme_account:staging:admin@flow.test";
    ASSERT_TRUE(m_state->secrets()->set_secret(name, *pem).has_value());

    auto account = load_or_register_account(*directory, *m_state->secrets(), "staging", "admin@flow.test");
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().code(), ErrorCode::AcmeConnection) << account.error().detail().value_or("");
    EXPECT_EQ(stored_secret(name), *pem);
}

// A URL kept beside the key is used only for its own authority and key; one the authority
// refuses is forgotten and the account looked up again. Every job ends with the real URL kept.
TEST_F(IssueFlowTest, KeptAccountUrlIsUsedOnlyWhenItFitsAndMendedWhenStale)
{
    struct Case {
        const char* what;
        bool other_directory;
        bool other_key;
    };
    const Case cases[] = {
        {"refused by the authority", false, false},
        {"kept for another directory", true, false},
        {"kept for another key", false, true},
    };
    const std::string name = "acme_account:staging:admin@flow.test";
    const std::string url_name = "acme_account_url:staging:admin@flow.test";
    const std::string directory_url = s_pebble->directory_url();
    const std::string stale_url = directory_url.substr(0, directory_url.rfind('/')) + "/my-account/999999";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = quillet::create_account_key();
        auto other = quillet::create_account_key();
        ASSERT_TRUE(key && other);
        auto pem = quillet::account_key_to_pem(*key);
        ASSERT_TRUE(pem.has_value());
        json::Json record = json::Json::object();
        record["directory"] = c.other_directory ? std::string("https://127.0.0.1:1/dir") : directory_url;
        record["key"] = quillet::account_key_thumbprint(c.other_key ? *other : *key).value_or("");
        record["account"] = stale_url;
        ASSERT_TRUE(m_state->secrets()->set_secret(name, *pem).has_value());
        ASSERT_TRUE(m_state->secrets()->set_secret(url_name, json::dump(record)).has_value());

        IssueJob job = make_job(request("kept" + std::to_string(++n) + ".flow.test", {}, "http01"));
        expect_certificate(run_flow_as_stored(job, m_options));

        auto directory =
            quillet::fetch_directory(with_directory_override(quillet::DirectoryChoice::staging()), authority_trust());
        ASSERT_TRUE(directory.has_value());
        auto account = quillet::load_account_from_pem(*directory, *pem, {"mailto:admin@flow.test"});
        ASSERT_TRUE(account.has_value()) << account.error().text();
        auto kept = json::parse(stored_secret(url_name).value_or(""));
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->value("account", ""), (*account)->transport.key_id.value_or("?"));
        EXPECT_NE(kept->value("account", ""), stale_url);
        EXPECT_EQ(kept->value("directory", ""), directory_url);
        EXPECT_EQ(kept->value("key", ""), quillet::account_key_thumbprint(*key).value_or("?"));
    }
}

// The job runner takes the flow as a function of the job alone.
static_assert(std::is_constructible_v<std::function<Result<IssuedCertificate>(IssueJob&)>, decltype(&run_issue_flow)>);

// Authorizations whose status the authority had already decided when they were read: a valid one
// is only reported, a refused or ended one ends the validation with its own error; none of them
// is self-checked, triggered or polled (their account reaches no authority).
TEST_F(IssueFlowTest, AuthorizationsAlreadyDecidedAreNotValidatedAgain)
{
    auto authorization = [](std::string name, std::string status, std::optional<quillet::ApiProblem> error) {
        quillet::AcmeAuthorization a;
        a.authorization.identifier = {"dns", std::move(name)};
        a.authorization.status = std::move(status);
        quillet::ApiChallenge challenge;
        challenge.type = "http-01";
        challenge.status = a.authorization.status.value_or("pending") == "valid" ? "valid" : "invalid";
        challenge.url = "https://127.0.0.1:1/chalZ/none";
        challenge.token = "token";
        challenge.error = std::move(error);
        // A valid authorization lists only the challenge that validated it, which need not be
        // of this job's type.
        a.authorization.challenges.push_back(std::move(challenge));
        a.url = "https://127.0.0.1:1/authZ/none";
        return a;
    };
    auto valid = [&](std::string name) { return authorization(std::move(name), "valid", std::nullopt); };
    const quillet::ApiProblem refused{"urn:ietf:params:acme:error:unauthorized", "The key authorization was wrong",
                                      std::nullopt};
    const struct {
        const char* name;
        std::string challenge_type;
        std::vector<quillet::AcmeAuthorization> authorizations;
        // The reports of the validation, in the order of the authorizations.
        std::vector<Report> expected_reports;
        std::optional<ErrorCode> expected_error;
        std::string expected_detail;
    } cases[] = {
        {"http01, all valid",
         "http01",
         {valid("a.decided.test"), valid("b.decided.test")},
         {{"Validated", 47, "a.decided.test 验证通过"}, {"Validated", 55, "b.decided.test 验证通过"}},
         std::nullopt,
         ""},
        {"dns01, all valid",
         "dns01",
         {valid("a.decided.test"), valid("a.decided.test")},
         {{"Validated", 48, "a.decided.test 验证通过"}, {"Validated", 56, "a.decided.test 验证通过"}},
         std::nullopt,
         ""},
        {"invalid with the challenge's error",
         "http01",
         {valid("a.decided.test"), authorization("b.decided.test", "invalid", refused)},
         {{"Validated", 47, "a.decided.test 验证通过"}},
         ErrorCode::ValidationFailed,
         "Validation failed: Failed: The key authorization was wrong"},
        {"deactivated", "dns01", {authorization("a.decided.test", "deactivated", std::nullopt)}, {},
         ErrorCode::ValidationFailed, "Validation failed: Validation failed and no error found"},
        {"expired", "http01", {authorization("a.decided.test", "expired", std::nullopt)}, {},
         ErrorCode::ValidationFailed, "Validation failed: Validation failed and no error found"},
        {"revoked", "dns01", {authorization("a.decided.test", "revoked", std::nullopt)}, {},
         ErrorCode::ValidationFailed, "Validation failed: Validation failed and no error found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        IssueJob job = make_job(request("a.decided.test", {"b.decided.test"}, c.challenge_type));
        job.app = &sink;
        m_self_checks.clear();

        // No challenge server: none is started when no name needs one.
        auto validated = validate_challenges(c.authorizations, job, nullptr, m_options);
        auto refused_first = first_refused_authorization(c.authorizations);
        if (c.expected_error) {
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error().code(), *c.expected_error);
            EXPECT_EQ(validated.error().message(), "域名所有权验证失败");
            EXPECT_EQ(validated.error().detail(), c.expected_detail);
            // The flow ends with the same error before it publishes anything.
            ASSERT_TRUE(refused_first.has_value());
            EXPECT_EQ(refused_first->code(), *c.expected_error);
            EXPECT_EQ(refused_first->detail(), c.expected_detail);
        } else {
            EXPECT_TRUE(validated.has_value()) << validated.error().to_text();
            EXPECT_FALSE(refused_first.has_value());
        }
        expect_validation_reports(reports(sink), c.expected_reports);
        std::vector<int> serial;
        for (const auto& report : c.expected_reports)
            serial.push_back(report.percent);
        expect_percents(sink, serial);
        EXPECT_TRUE(m_self_checks.empty());
    }
}

TEST(IssueFlow, AuthorizationStateByStatus)
{
    const struct {
        std::optional<std::string> status;
        AuthorizationState expected;
    } cases[] = {
        {"pending", AuthorizationState::Pending},    {std::nullopt, AuthorizationState::Pending},
        {"processing", AuthorizationState::Pending}, {"valid", AuthorizationState::Valid},
        {"invalid", AuthorizationState::Refused},    {"deactivated", AuthorizationState::Refused},
        {"expired", AuthorizationState::Refused},    {"revoked", AuthorizationState::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or("no status"));
        quillet::ApiAuth auth;
        auth.status = c.status;
        EXPECT_EQ(authorization_state(auth), c.expected);
    }
}

// A job canceled after its trigger leaves the challenge with the authority; the next job reads
// the authorization still pending, its challenge "processing" (or already decided), and polls
// it: triggered again, the authority would refuse the request.
TEST_F(IssueFlowTest, Http01ChallengeTriggeredBeforeIsPolledNotTriggeredAgain)
{
    IssueJob job = make_job(request("retriggered.flow.test", {}, "http01"));
    auto directory = kept_directory(quillet::DirectoryChoice::staging());
    ASSERT_TRUE(directory.has_value()) << directory.error().text();
    auto account = load_or_register_account(*directory, *job.secrets, "staging", "admin@flow.test");
    ASSERT_TRUE(account.has_value()) << account.error().to_text();
    auto order = quillet::create_order(account->account, "retriggered.flow.test", {});
    ASSERT_TRUE(order.has_value()) << order.error().text();
    auto authorizations = quillet::fetch_authorizations(*order);
    ASSERT_TRUE(authorizations.has_value()) << authorizations.error().text();
    ASSERT_EQ(authorizations->size(), 1u);

    auto server = start_challenge_server(s_pebble->http_port());
    ASSERT_TRUE(server.has_value()) << server.error().to_text();
    auto challenge = quillet::find_http_challenge(authorizations->front());
    ASSERT_TRUE(challenge.has_value());
    auto body = quillet::http_challenge_body(*challenge);
    ASSERT_TRUE(body.has_value());
    add_challenge_token(*server, challenge->challenge.token, std::move(*body));
    // The canceled job's trigger.
    ASSERT_TRUE(quillet::signed_post(account->account->transport, challenge->challenge.url, quillet::Json::object())
                    .has_value());

    // As the next job read it while the authority was at work.
    for (auto& c : authorizations->front().authorization.challenges)
        if (c.type == "http-01")
            c.status = "processing";
    auto validated = validate_challenges(*authorizations, job, &*server, m_options);
    ASSERT_TRUE(validated.has_value()) << validated.error().to_text() << " / "
                                       << validated.error().detail().value_or("");
    EXPECT_EQ(reports(m_sink).back().message, "retriggered.flow.test 验证通过");
}

// Pebble hands every new order the account's valid authorizations of its names.
class ReusingAuthorityFlowTest : public IssueFlowTest {
protected:
    static void SetUpTestSuite() { start_authority(100); }
};

// The second job over names the first validated publishes, self-checks and triggers only what
// is new to the authority, and reports the rest validated.
TEST_F(ReusingAuthorityFlowTest, NamesValidatedBeforeGetNoProof)
{
    // A manual job that waited for a confirmation would fail at once.
    m_options.timing.manual_deadline = 2s;
    const struct {
        const char* name;
        std::string challenge_type;
        bool manual;
        bool provider;
        std::vector<std::string> first;
        std::vector<std::string> second;
        // The percents of the second job, when its authorizations' order is known.
        std::optional<std::vector<int>> percents;
        std::vector<std::string> self_checked;
        int records_added;
    } cases[] = {
        {"http01 again", "http01", false, false, {"one.reuse.flow.test"}, {"one.reuse.flow.test"},
         std::vector<int>{8, 16, 24, 32, 47, 76, 82, 90, 95}, {}, 0},
        {"http01 with a new name", "http01", false, false, {"old.reuse.flow.test"},
         {"new.reuse.flow.test", "old.reuse.flow.test"}, std::nullopt, {"new.reuse.flow.test"}, 0},
        {"dns01 through a provider again", "dns01", false, true, {"p1.reuse.flow.test", "p2.reuse.flow.test"},
         {"p1.reuse.flow.test", "p2.reuse.flow.test"}, std::vector<int>{8, 16, 24, 32, 48, 56, 76, 82, 90, 95}, {}, 0},
        {"manual dns01 wildcard and base name again", "dns01", true, false,
         {"*.m.reuse.flow.test", "m.reuse.flow.test"}, {"*.m.reuse.flow.test", "m.reuse.flow.test"},
         std::vector<int>{8, 16, 24, 32, 48, 56, 76, 82, 90, 95}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* names : {&c.first, &c.second}) {
            const bool again = names == &c.second;
            SCOPED_TRACE(again ? "second job" : "first job");
            std::unique_ptr<PebbleDnsProvider> owned;
            if (c.provider)
                owned = std::make_unique<PebbleDnsProvider>(*s_pebble, true);
            PebbleDnsProvider* provider = owned.get();
            IssueJob job = make_job(request(names->front(), {names->begin() + 1, names->end()}, c.challenge_type),
                                    std::move(owned));
            job.request.dns_manual = c.manual;
            RecordingSink sink;
            job.app = &sink;
            std::shared_ptr<Flag> confirm = job.confirm_flag;
            sink.on_event = [confirm](std::string_view name, const json::Json& payload) {
                if (name != k_txt_needed_event)
                    return;
                for (const auto& record : payload.at("records"))
                    s_pebble->set_txt(record.at("recordName").get<std::string>(),
                                      record.at("value").get<std::string>());
                confirm->store(true);
            };
            m_self_checks.clear();

            auto issued = run_flow_as_stored(job, m_options);
            ASSERT_NO_FATAL_FAILURE(expect_certificate(issued));
            if (!again)
                continue;
            if (c.percents) {
                expect_percents(sink, *c.percents);
            }
            std::vector<std::string> checked;
            for (const auto& [host, port] : m_self_checks)
                checked.push_back(host);
            EXPECT_EQ(checked, c.self_checked);
            if (provider) {
                EXPECT_EQ(provider->added(), c.records_added);
                EXPECT_TRUE(provider->live().empty());
            }
            for (const auto& event : sink.events())
                EXPECT_NE(event.name, k_txt_needed_event);
            const auto got = reports(sink);
            const auto served = std::count_if(got.begin(), got.end(),
                                              [](const Report& r) { return r.stage == "ChallengeServed"; });
            EXPECT_EQ(served, static_cast<std::ptrdiff_t>(c.self_checked.size()));
        }
    }
}

// Pebble and the job ask a resolver that compresses names and truncates UDP answers past 512
// bytes, as public ones do.
class TruncatingResolverFlowTest : public IssueFlowTest {
protected:
    static void SetUpTestSuite() { start_authority(0, true); }

    // A wildcard and its base name, through a provider, at a name where earlier tries left
    // `left` records of their own.
    void issue_with_records_left(int left)
    {
        const std::string base = "a-name-that-fills-the-answer.truncated.flow.test";
        const std::string record_name = "_acme-challenge." + base;
        for (int i = 0; i < left; ++i)
            s_pebble->set_txt(record_name, "left-by-an-earlier-try-" + std::to_string(10 + i) + "-" + std::string(16, 'x'));
        IssueJob job =
            make_job(request("*." + base, {base}, "dns01"), std::make_unique<PebbleDnsProvider>(*s_pebble, true));
        auto issued = run_flow_as_stored(job, m_options);
        s_pebble->clear_txt(record_name);
        expect_certificate(issued);
        if (issued)
            remove_created_txt_records(job.provider.get(), issued->txt_records);
    }
};

// Pebble reads no more than 512 bytes of a UDP answer and does not ask again over TCP when it is
// truncated: for a set that needs more it cannot validate, and its validation is waived.
class TruncatingResolverUnvalidatedFlowTest : public TruncatingResolverFlowTest {
protected:
    static void SetUpTestSuite() { start_authority(0, true, true); }
};

// Seven records: past 512 bytes as challtestsrv writes them, within it with the names compressed,
// so one UDP answer serves the job's check and Pebble's validation.
TEST_F(TruncatingResolverFlowTest, Dns01TxtSetWithinOneCompressedUdpAnswerIsValidated)
{
    issue_with_records_left(5);
    EXPECT_EQ(s_pebble->resolver()->truncated_answers(), 0u);
    EXPECT_EQ(s_pebble->resolver()->tcp_questions(), 0u);
}

// Ten records are more than a UDP answer holds: the resolver truncates it, and the job's check
// reads the whole set over TCP.
TEST_F(TruncatingResolverUnvalidatedFlowTest, Dns01TxtSetPastOneUdpAnswerIsFoundOverTcp)
{
    issue_with_records_left(8);
    EXPECT_GT(s_pebble->resolver()->truncated_answers(), 0u);
    EXPECT_GT(s_pebble->resolver()->tcp_questions(), 0u);
}

TEST(IssueFlow, AuthorizationProgressBase)
{
    const std::vector<int> expected = {42, 50, 58, 66, 70, 70, 70};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(authorization_progress_base(i), expected[i]);
    }
    EXPECT_EQ(authorization_progress_base(std::size_t(-1)), 70);
}

TEST(IssueFlow, ContactList)
{
    EXPECT_TRUE(account_contact_list("").empty());
    EXPECT_EQ(account_contact_list("a@b.test"), std::vector<std::string>{"mailto:a@b.test"});
    EXPECT_EQ(account_secret_name("staging", "a@b.test"), "acme_account:staging:a@b.test");
}

TEST(IssueFlow, CertificateKeyType)
{
    const struct {
        const char* type;
        int expected;
    } cases[] = {{"ecc", EVP_PKEY_EC}, {"ECC", EVP_PKEY_RSA}, {"ec", EVP_PKEY_RSA}, {"rsa", EVP_PKEY_RSA},
                 {"", EVP_PKEY_RSA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto key = create_certificate_key(c.type);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.expected);
        if (c.expected == EVP_PKEY_RSA)
            EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
        else
            EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 384);
    }
}

TEST(IssueFlow, CertificateKeyFromTheWorker)
{
    for (const auto& [type, expected] : {std::pair("ecc", EVP_PKEY_EC), std::pair("rsa", EVP_PKEY_RSA)}) {
        SCOPED_TRACE(type);
        CertificateKeyWorker worker(type);
        EXPECT_EQ(worker.key_type(), type);
        auto key = worker.take();
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), expected);
    }
    // A job that ends before it needs the key waits for the thread instead of leaving it behind.
    for (int i = 0; i < 3; ++i)
        CertificateKeyWorker abandoned("rsa");
}

// The worker's second search of an RSA key is told to stop once the first has found one.
TEST(IssueFlow, RsaKeySearchEndsWhenToldToStop)
{
    auto stopped = create_certificate_key("rsa", [] { return true; });
    EXPECT_FALSE(stopped.has_value());
    int asked = 0;
    auto made = create_certificate_key("rsa", [&asked] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(made.has_value()) << made.error().to_text();
    EXPECT_EQ(EVP_PKEY_get_bits(made->get()), 2048);
    EXPECT_GT(asked, 0);
}

TEST(IssueFlow, ManualWait)
{
    FlowTiming timing;
    timing.manual_deadline = 300ms;
    timing.manual_pause = 20ms;
    const struct {
        const char* name;
        bool confirmed;
        bool canceled;
        std::optional<ErrorCode> expected;
    } cases[] = {
        {"confirmed before the wait", true, false, std::nullopt},
        {"confirmation wins over a cancel", true, true, std::nullopt},
        {"canceled", false, true, ErrorCode::Canceled},
        {"nobody confirms", false, false, ErrorCode::DnsPropagationTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flag cancel(c.canceled);
        Flag confirm(c.confirmed);
        auto waited = wait_manual_txt_confirmation(cancel, confirm, timing);
        if (!c.expected) {
            EXPECT_TRUE(waited.has_value());
            continue;
        }
        ASSERT_FALSE(waited.has_value());
        EXPECT_EQ(waited.error().code(), *c.expected);
        if (*c.expected == ErrorCode::DnsPropagationTimeout) {
            EXPECT_EQ(waited.error().message(), "等待手动添加 TXT 记录超时（10 分钟）");
            EXPECT_EQ(waited.error().detail(), "请确认已在 DNS 控制台添加记录后重试");
        }
    }
}

TEST(IssueFlow, RefusedAuthorizationReason)
{
    auto challenge = [](std::optional<quillet::ApiProblem> error) {
        quillet::ApiChallenge c;
        c.type = "http-01";
        c.error = std::move(error);
        return c;
    };
    const struct {
        const char* name;
        std::vector<quillet::ApiChallenge> challenges;
        const char* expected;
    } cases[] = {
        {"no error", {challenge(std::nullopt)}, "Validation failed and no error found"},
        {"no challenges", {}, "Validation failed and no error found"},
        {"type only",
         {challenge(std::nullopt), challenge(quillet::ApiProblem{"urn:x:connection", std::nullopt, std::nullopt})},
         "Failed: urn:x:connection"},
        {"first error wins",
         {challenge(quillet::ApiProblem{"t1", "first detail", std::nullopt}),
          challenge(quillet::ApiProblem{"t2", "second detail", std::nullopt})},
         "Failed: first detail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillet::ApiAuth auth;
        auth.challenges = c.challenges;
        EXPECT_EQ(refused_authorization_reason(auth), c.expected);
    }
}

TEST(IssueFlow, FinalizeAndDownloadErrors)
{
    auto finalize = map_finalize_error(quillet::Error("Order is in status: invalid"));
    EXPECT_EQ(finalize.code(), ErrorCode::FinalizeFailed);
    EXPECT_EQ(finalize.message(), "证书签发失败");
    EXPECT_EQ(finalize.detail(), "Order is in status: invalid");
    auto download = map_download_error(quillet::Error("certificate url"));
    EXPECT_EQ(download.code(), ErrorCode::CertDownload);
    EXPECT_EQ(download.message(), "证书下载失败");
    EXPECT_EQ(download.detail(), "certificate url");
}

}  // namespace
}  // namespace ombri::test
