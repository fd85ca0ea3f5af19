#include <gtest/gtest.h>

#include <map>

#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "common/http_client.hpp"
#include "common/main_thread.hpp"
#include "commands/providers.hpp"
#include "dns/provider.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/opener.hpp"
#include "state/app_state.hpp"
#include "storage/certificates.hpp"
#include "support/cloudflare_standin.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_desktop_shell.hpp"
#include "support/http_standin.hpp"
#include "support/recording_autostart.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombri {
namespace {

using Outcome = platform::CommandReply::Outcome;

class NoOpener final : public platform::Opener {
public:
    Expected<void, std::string> open(std::string_view) override { return {}; }
};

// Each call that can wait on the network or on another job ends the test program when the
// calling thread is marked as the main thread.
TEST(MainThreadWaits, FailLoudlyInTheTestBuild)
{
    ASSERT_TRUE(main_thread_waits_fail());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* named;
    };
    const Case cases[] = {
        {"an HTTP request",
         [] {
             test::HttpStandin peer([](const test::StandinRequest&) { return test::StandinAnswer{200, "ok", "text/plain"}; });
             http::Request request;
             request.url = peer.url("/");
             (void)http::send(request);
         },
         "an HTTP request"},
        {"a provider's operation",
         [] {
             Runtime runtime(1);
             (void)DnsOperation([]() -> Result<void> { return {}; }).wait(runtime);
         },
         "a DNS provider's operation"},
        {"a wait for pool work",
         [] {
             Runtime runtime(1);
             runtime.block_on([] { return 1; });
         },
         "a wait for work on the run time's pool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                const MainThreadMark main_thread;
                c.call();
            },
            std::string(c.named) + " was called on the main thread");
        // Off the main thread the same call goes through.
        c.call();
    }
}

// Every command that runs on the main thread, through the dispatcher (which marks the thread
// while a body runs there) on a real state in which a job, a renewal, a provider and a
// certificate exist: a body that waits on the network or on a job ends the test program.
class MainThreadCommands : public testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(created);
        m_state = *created;
        m_saved_runner = set_issue_job_runner([](IssueJob job) { finish_canceled_job(job); });
        platform::install_opener(std::make_shared<NoOpener>());
        auto saved = save_provider(*m_state, ProviderInput{std::nullopt, "cloudflare", "cf", json::Json{{"api_token", "tok"}}});
        ASSERT_TRUE(saved);
        m_provider = *saved;
        m_due = add_certificate("due.shop.test", std::chrono::hours(24 * 5));
        m_kept = add_certificate("kept.shop.test", std::chrono::hours(24 * 80));
        m_gone = add_certificate("gone.shop.test", std::chrono::hours(24 * 80));
    }
    void TearDown() override
    {
        m_runtime.wait_idle();
        set_issue_job_runner(std::move(m_saved_runner));
        platform::install_opener(nullptr);
    }

    std::int64_t add_certificate(const std::string& domain, std::chrono::seconds left)
    {
        CertificateRecord record;
        record.domain = domain;
        record.challenge_type = "dns01";
        record.provider_id = m_provider;
        record.directory = "staging";
        record.status = CertificateStatus::Issued;
        record.cert_chain_path = (m_dir.path() / domain / "fullchain.pem").string();
        record.private_key_path = (m_dir.path() / domain / "privkey.pem").string();
        record.issued_at = format_rfc3339_utc(system_now() - std::chrono::hours(24 * 60));
        record.expires_at = format_rfc3339_utc(system_now() + left);
        auto db = m_state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }

    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir.path().string()};
    test::ScopedEnv m_config{"XDG_CONFIG_HOME", (m_dir.path() / "config").string()};
    test::CloudflareStandin m_cloudflare{"tok", {{"shop.test", "zone-1"}}};
    test::ScopedEnv m_api{"OMBRI_CLOUDFLARE_API_BASE", m_cloudflare.base_url()};
    std::shared_ptr<AppState> m_state;
    IssueJobRunner m_saved_runner;
    std::int64_t m_provider = 0;
    std::int64_t m_due = 0;
    std::int64_t m_kept = 0;
    std::int64_t m_gone = 0;
    test::FakeDesktopShell m_shell;
    test::ReplyLog m_log;
    Runtime m_runtime{2};
};

TEST_F(MainThreadCommands, NoneWaitsOnTheNetworkOrOnAJob)
{
    ASSERT_TRUE(main_thread_waits_fail());
    const json::Json issue = {{"domain", "new.shop.test"}, {"alt_names", json::Json::array()},
                              {"challenge_type", "dns01"}, {"provider_id", m_provider},
                              {"dns_manual", false},       {"directory", "staging"},
                              {"contact_email", "ops@shop.test"}};
    const std::map<std::string, json::Json> args = {
        {"get_app_info", json::Json::object()},
        {"get_platform_info", json::Json::object()},
        {"probe_port80", json::Json::object()},
        {"open_path", {{"path", m_dir.path().string()}}},
        {"open_url", {{"url", "https://shop.test/"}}},
        {"copy_to_clipboard", {{"text", "x"}}},
        {"get_logs", {{"limit", 5}}},
        {"clear_logs", json::Json::object()},
        {"frontend_log", {{"level", "info"}, {"msg", "m"}}},
        {"get_settings", json::Json::object()},
        {"set_setting", {{"key", "auto_renew"}, {"value", "true"}}},
        {"set_settings", {{"settings", to_json(Settings{})}}},
        {"list_certificates", json::Json::object()},
        {"get_certificate", {{"id", m_kept}}},
        {"delete_certificate", {{"id", m_gone}}},
        {"get_usage_guide", {{"id", m_kept}}},
        {"export_deploy_package", {{"id", m_kept}}},
        {"renew_now", {{"id", m_due}}},
        {"check_renewals", {{"force", true}}},
        {"list_providers", json::Json::object()},
        {"save_provider", {{"cfg", {{"id", m_provider}, {"kind", "cloudflare"}, {"label", "cf2"}, {"config", json::Json::object()}}}}},
        {"start_issue", {{"req", issue}}},
        {"cancel_issue", {{"jobId", "no-such-job"}}},
        {"get_job_status", {{"jobId", "no-such-job"}}},
        {"confirm_txt", {{"jobId", "no-such-job"}}},
        {"check_duplicate", {{"domain", "kept.shop.test"}, {"directory", "staging"}}},
        {"dismiss_update", {{"version", "9.9.9"}}},
        {"get_dismissed_update_version", json::Json::object()},
        {"cancel_update_download", json::Json::object()},
        {"install_update", {{"path", (m_dir.path() / "none.deb").string()}}},
        {"open_release_page", json::Json::object()},
        {"export_backup_package", {{"password", "a long pass phrase 12"}}},
    };
    Dispatcher dispatcher(command_bodies(std::make_shared<test::RecordingAutostart>()), m_shell, m_runtime);
    dispatcher.set_state(m_state);
    std::vector<platform::CommandCall> calls;
    std::size_t dispatched = 0;
    for (const auto& spec : command_table()) {
        if (spec.runs != Runs::Main)
            continue;
        SCOPED_TRACE(std::string(spec.name));
        auto found = args.find(std::string(spec.name));
        // A new command of the main thread is covered here too.
        ASSERT_NE(found, args.end()) << "no arguments for " << spec.name;
        calls.push_back(test::make_call(std::string(spec.name), found->second, m_log));
        ASSERT_TRUE(dispatcher.dispatch_command(std::move(calls.back())));
        // Answered before the dispatch returns: the body ran on this thread, under the mark.
        EXPECT_TRUE(calls.back().reply.answered());
        ++dispatched;
    }
    EXPECT_EQ(m_log.answers().size(), dispatched);
}

}  // namespace
}  // namespace ombri
