// The issuance flow against Caddy's acme_server, an authority that judges a proof while it answers
// the challenge's trigger, keeps the authorization "pending" and puts its reason on the challenge:
// a wrong proof ends the job at once with its reason, an unreachable one at the bound with the
// last reason, a record its resolver sees late is validated once the challenge is answered again,
// and an account it has forgotten is registered again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>

#include "acme/authority_cache.hpp"
#include "acme/flow.hpp"
#include "commands/issue.hpp"
#include "common/json.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/event_sink.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/caddy.hpp"
#include "support/challtestsrv.hpp"
#include "support/fake_data_protection.hpp"
#include "support/http_standin.hpp"
#include "support/issue_job.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

// Tells when the job announces the records to add by hand.
class AnnouncementSink : public platform::EventSink {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        if (name != k_txt_needed_event)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_records = payload.at("records");
        }
        m_changed.notify_all();
    }

    std::optional<json::Json> wait(std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_records.has_value(); }))
            return std::nullopt;
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<json::Json> m_records;
};

class CaddyAuthorityTest : public ::testing::Test {
protected:
    // Caddy's validations of port 80 reach `relayed_port`; the job's responder listens on
    // `job_port` (the same unless a test wants something else to answer).
    void start(std::uint16_t relayed_port = 0, std::uint16_t job_port = 0)
    {
        if (relayed_port == 0)
            relayed_port = pick_free_port();
        if (job_port == 0)
            job_port = relayed_port;
        caddy = std::make_unique<Caddy>(CaddyOptions{relayed_port});
        m_env.push_back(std::make_unique<ScopedEnv>("OMBRI_ACME_DIRECTORY_URL", caddy->directory_url()));
        m_env.push_back(std::make_unique<ScopedEnv>("OMBRI_ACME_CA_FILE", caddy->root_file().string()));
        m_env.push_back(std::make_unique<ScopedEnv>("OMBRI_ACME_CA_ONLY", "1"));
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        auto db = m_state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "http01_port", std::to_string(job_port)).has_value());
        ASSERT_TRUE(put_setting_value(*db, "cert_key_type", "ecc").has_value());
        m_options.timing.poll_interval = 200ms;
        m_options.timing.propagation.poll_interval = 50ms;
        m_options.timing.manual_pause = 20ms;
        m_options.self_check = [](const ChallengeServer&, std::string_view, std::string_view, std::uint16_t,
                                  const std::function<bool()>&) -> Result<void> { return {}; };
    }

    void TearDown() override
    {
        if (caddy)
            forget_directory(caddy->directory_url());
    }

    static IssueRequest request(std::string domain, std::string challenge = "http01")
    {
        IssueRequest req;
        req.domain = std::move(domain);
        req.challenge_type = std::move(challenge);
        req.dns_manual = req.challenge_type == "dns01";
        req.directory = "staging";
        req.contact_email = "ops@caddy.test";
        return req;
    }

    Result<IssuedCertificate> issue(IssueRequest req) { return issue(job_on_state(*m_state, std::move(req))); }

    Result<IssuedCertificate> issue(IssueJob job) { return run_issue_flow_with(job, m_options); }

    std::string logs() const { return caddy ? caddy->logs() : std::string(); }

    static std::string text_of(const BackendError& error)
    {
        return error.to_text() + " / " + error.detail().value_or("");
    }

    TempDir m_dir;
    std::unique_ptr<Caddy> caddy;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::shared_ptr<AppState> m_state;
    FlowOptions m_options;
};

// A wrong body at port 80 makes the challenge invalid: the job ends at once with Caddy's reason,
// as a failed validation. Nothing at port 80 keeps it pending with the reason: the job ends at the
// bound with that reason, as a failed validation too.
TEST_F(CaddyAuthorityTest, AProofItRefusesIsToldWithItsReason)
{
    {
        HttpStandin wrong([](const StandinRequest&) { return StandinAnswer{200, "not-the-key-authorization", "text/plain"}; });
        ASSERT_NO_FATAL_FAILURE(start(wrong.port(), pick_free_port()));
        m_options.timing.poll_timeout = 60s;
        const auto started = std::chrono::steady_clock::now();
        auto issued = issue(request("wrong.caddy.test"));
        ASSERT_FALSE(issued);
        EXPECT_EQ(issued.error().code(), ErrorCode::ValidationFailed) << text_of(issued.error()) << logs();
        EXPECT_TRUE(issued.error().detail().value_or("").starts_with("Validation failed: Failed: "))
            << text_of(issued.error());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        forget_directory(caddy->directory_url());
        caddy.reset();
        m_env.clear();
    }

    ASSERT_NO_FATAL_FAILURE(start(pick_free_port(), pick_free_port()));
    m_options.timing.poll_timeout = 2s;
    auto issued = issue(request("nothing.caddy.test"));
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::ValidationFailed) << text_of(issued.error());
    EXPECT_TRUE(issued.error().detail().value_or("").starts_with(
        "Validation timeout: challenge stayed pending for 2s; last error: urn:ietf:params:acme:error:connection"))
        << text_of(issued.error());
}

// Manual DNS-01 whose record the job's resolver sees at once and Caddy's only a while after the
// confirmation (a lagging secondary): the challenge, kept pending with Caddy's DNS reason, is
// answered again and turns valid.
TEST_F(CaddyAuthorityTest, ARecordItSeesLateIsValidatedWhenAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ChallTestSrv first_resolver;
    ScopedEnv resolvers("OMBRI_DNS_RESOLVERS", first_resolver.dns_address());
    m_options.timing.poll_timeout = 30s;
    IssueJob job = job_on_state(*m_state, request("late.caddy.test", "dns01"));
    AnnouncementSink sink;
    job.app = &sink;
    (*m_state->confirm_flags()->lock())[job.job_id] = job.confirm_flag;
    std::thread user([&] {
        auto records = sink.wait(30s);
        if (!records)
            return;
        for (const auto& record : *records)
            first_resolver.set_txt(record.at("recordName").get<std::string>() + ".",
                                   record.at("value").get<std::string>());
        EXPECT_TRUE(confirm_txt(*m_state, job.job_id).has_value());
        std::this_thread::sleep_for(1500ms);
        for (const auto& record : *records)
            caddy->set_txt(record.at("recordName").get<std::string>(), record.at("value").get<std::string>());
    });
    auto issued = run_issue_flow_with(job, m_options);
    user.join();
    m_state->confirm_flags()->lock()->erase(job.job_id);
    ASSERT_TRUE(issued) << text_of(issued.error()) << logs();
}

// Caddy's account database is reset while its CA stays: the next job's order, signed for the
// kept account, is refused, and the job registers the key again and gets its certificate.
TEST_F(CaddyAuthorityTest, AnAccountItForgotIsRegisteredAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto first = issue(request("first.caddy.test"));
    ASSERT_TRUE(first) << text_of(first.error()) << logs();
    caddy->forget_accounts();
    auto second = issue(request("second.caddy.test"));
    ASSERT_TRUE(second) << text_of(second.error()) << logs();
}

}  // namespace
}  // namespace ombri::test
