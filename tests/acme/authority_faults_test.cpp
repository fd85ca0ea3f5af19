// The issuance flow against a small authority of the test's own over HTTPS on loopback, where
// it answers in ways Pebble never does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "acme/flow.hpp"
#include "lib/startup_recovery.hpp"
#include "quillet/tests/loopback_server.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"
#include "support/fake_data_protection.hpp"
#include "support/issue_job.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri::test {
namespace {

using namespace std::chrono_literals;

class FaultyAuthorityFlow : public ::testing::Test {
protected:
    FaultyAuthorityFlow()
        : m_server([this](const quillet::test::HttpAsked& asked) { return m_authority(asked); }, 0,
                   quillet::test::Scheme::Https),
          m_directory("OMBRI_ACME_DIRECTORY_URL", m_server.url("/dir")),
          m_trust("OMBRI_ACME_CA_FILE", m_server.root_file().string())
    {
        m_authority.urls = quillet::test::MiniAuthority::urls_at(m_server);
    }

    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<FakeDataProtection>());
        ASSERT_TRUE(created.has_value()) << created.error().to_text();
        m_state = *created;
        auto db = m_state->db()->lock();
        ASSERT_TRUE(put_setting_value(*db, "cert_key_type", "ecc").has_value());
    }

    IssueJob make_job()
    {
        IssueRequest req;
        req.domain = "a.example";
        req.challenge_type = "http01";
        req.directory = "staging";
        req.contact_email = "a@example.com";
        return job_on_state(*m_state, std::move(req));
    }

    bool asked_for(const std::string& path)
    {
        std::lock_guard lock(m_authority.mutex);
        return std::find(m_authority.paths.begin(), m_authority.paths.end(), path) != m_authority.paths.end();
    }

    quillet::test::MiniAuthority m_authority;
    quillet::test::LoopbackServer m_server;
    ScopedEnv m_directory;
    ScopedEnv m_trust;
    TempDir m_dir;
    std::shared_ptr<AppState> m_state;
};

// An order that stays "processing" after the finalize request is read again at growing pauses
// of up to five seconds; a cancel during one of them ends the job within a second.
TEST_F(FaultyAuthorityFlow, CancelDuringTheFinalisationWaitEndsTheJobWithinASecond)
{
    m_authority.finalize_status = "processing";
    m_authority.order_status = "processing";
    IssueJob job = make_job();
    std::atomic<std::chrono::steady_clock::time_point> canceled_at{};
    std::thread canceler([&] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!asked_for("/finalize") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        // Far into the pauses, which by then are seconds long.
        std::this_thread::sleep_for(1500ms);
        canceled_at = std::chrono::steady_clock::now();
        job.cancel_flag->store(true);
    });
    auto issued = run_issue_flow_with(job, FlowOptions{});
    const auto ended = std::chrono::steady_clock::now();
    canceler.join();
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::Canceled) << issued.error().to_text();
    EXPECT_TRUE(asked_for("/finalize"));
    EXPECT_LT(ended - canceled_at.load(), 1s);
}

// A plain-http URL of the authority ends the job with an error that names it, before any signed
// request goes there.
TEST_F(FaultyAuthorityFlow, PlainHttpUrlOfTheAuthorityFailsTheJob)
{
    m_authority.urls["finalize"] = "http://127.0.0.1:9/finalize";
    IssueJob job = make_job();
    auto issued = run_issue_flow_with(job, FlowOptions{});
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().code(), ErrorCode::OrderCreate) << issued.error().to_text();
    EXPECT_EQ(issued.error().detail().value_or(""),
              "the authority's finalize URL is not https: http://127.0.0.1:9/finalize");
    EXPECT_FALSE(asked_for("/finalize"));
}

}  // namespace
}  // namespace ombri::test
