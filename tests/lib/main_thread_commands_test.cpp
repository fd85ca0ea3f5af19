/*
 * Checks that in the test build any blocking wait on the main thread ends the program with a
 * message naming the wait. Each wait primitive is called under a MainThreadClaim inside a death
 * test, and most are also called again off the main thread, where they return normally. A fixture
 * opens a real state in a temporary home, redirects the Cloudflare API to a local standin through
 * environment variables, saves a provider and three certificates, and swaps in an issue-job runner
 * that cancels each job. It then runs every main-thread command through the dispatcher, which
 * marks the main thread itself, and also plants waits in bodies. TearDown waits for the pool
 * before restoring the runner and opener.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "acme/job_registry.hpp"
#include "acme/runner.hpp"
#include "common/http_client.hpp"
#include "common/main_thread.hpp"
#include "common/waits.hpp"
#include "commands/certificates.hpp"
#include "commands/providers.hpp"
#include "commands/settings.hpp"
#include "dns/propagation.hpp"
#include "dns/provider.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup_recovery.hpp"
#include "platform/opener.hpp"
#include "state/app_state.hpp"
#include "state/guarded.hpp"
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

// Reports success without opening anything, so commands that open a path, URL or page do nothing
// outside the test.
class NoOpener final : public platform::Opener {
public:
    Expected<void, std::string> open(std::string_view) override { return {}; }
};

// Each wait ends the test program when the calling thread is the main thread; the waiting
// primitives ask themselves, whoever calls them.
TEST(MainThreadWaits, FailLoudlyInTheTestBuild)
{
    ASSERT_TRUE(main_thread_waits_fail());
    // Threads exist when the deaths happen, so gtest's threadsafe style re-runs the program for
    // each death rather than forking mid-run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* named;
        // Whether the same call is also made off the main thread, where it goes through.
        bool also_off_main;
    };
    const Case cases[] = {
        {"an HTTP request",
         [] {
             // A local peer that answers 200, so the off-main repeat of this request completes
             // without an outside network.
             test::HttpStandin peer([](const test::StandinRequest&) { return test::StandinAnswer{200, "ok", "text/plain"}; });
             http::Request request;
             request.url = peer.url("/");
             (void)http::send(request);
         },
         "an HTTP request", true},
        {"a provider's operation",
         [] {
             Runtime runtime(1);
             (void)DnsOperation([]() -> Result<void> { return {}; }).wait(runtime);
         },
         "a DNS provider's operation", true},
        {"a wait for pool work",
         [] {
             Runtime runtime(1);
             runtime.block_on([] { return 1; });
         },
         "a wait for work on the run time's pool", true},
        {"a sleep", [] { sleep_for(1ms); }, "a sleep", true},
        {"a condition wait",
         [] {
             std::mutex mutex;
             Condition condition;
             std::unique_lock lock(mutex);
             (void)condition.wait_for(lock, 1ms);
         },
         "a condition wait", true},
        {"a sleep of the run time",
         [] {
             // The runtime's sleep is expected to die naming a condition wait, since it waits on a
             // condition.
             Runtime runtime(1);
             (void)runtime.sleep_for(1ms);
         },
         "a condition wait", true},
        {"a DNS query over UDP",
         [] {
             TxtRecords records;
             PropagationTiming timing;
             timing.query_timeout = 100ms;
             timing.query_attempts = 1;
             (void)query_txt_records("_acme-challenge.shop.test", {"127.0.0.1:9"}, timing, [] { return false; },
                                     records);
         },
         "a DNS query", true},
        {"a lock held by another job",
         [] {
             Guarded<int> shared(0, "the database lock");
             std::atomic<bool> held{false};
             std::thread holder([&] {
                 auto locked = shared.lock();
                 held = true;
                 // Holding for twice k_main_thread_lock_bound guarantees the main thread's wait
                 // exceeds the bound it may wait.
                 std::this_thread::sleep_for(k_main_thread_lock_bound * 2);
             });
             // Spin until the holder has the lock, so the lock below finds it taken instead of
             // winning the race.
             while (!held)
                 std::this_thread::yield();
             (void)shared.lock();
             holder.join();
         },
         "the database lock", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                const MainThreadClaim main_thread;
                c.call();
            },
            std::string(c.named) + " was called on the main thread");
        // The same call returns normally off the main thread, which shows that only the claim
        // caused the death.
        if (c.also_off_main)
            c.call();
    }
}

// A lock that the main thread shares is taken there at once while nobody holds it long.
TEST(MainThreadWaits, ABriefLockGoesThrough)
{
    Guarded<int> shared(0, "the database lock");
    std::thread holder([&] {
        auto locked = shared.lock();
        // The test relies on a 20 ms hold being within k_main_thread_lock_bound. Whichever thread
        // locks first, the count ends at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const MainThreadClaim main_thread;
    *shared.lock() += 1;
    holder.join();
    EXPECT_EQ(*shared.lock(), 1);
}

// Every command that runs on the main thread, through the dispatcher (which names the main thread
// while a body runs there) on a real state in which a job, a renewal, a provider and a
// certificate exist: a body that waits on the network or on a job ends the test program.
class MainThreadCommands : public testing::Test {
protected:
    void SetUp() override
    {
        auto created = open_app_state(m_dir.path() / "data", "linux", false, std::make_shared<test::FakeDataProtection>());
        ASSERT_TRUE(created);
        m_state = *created;
        // Every issue job is finished as canceled, so start_issue and renew_now never reach the
        // network. The saved runner is restored in TearDown.
        m_saved_runner = set_issue_job_runner([](IssueJob job) { finish_canceled_job(job); });
        platform::install_opener(std::make_shared<NoOpener>());
        // The token "tok" matches the one the Cloudflare standin accepts.
        auto saved = save_provider(*m_state, ProviderInput{std::nullopt, "cloudflare", "cf", json::Json{{"api_token", "tok"}}});
        ASSERT_TRUE(saved);
        m_provider = *saved;
        // due expires in 5 days and is the one renewed. kept and gone have 80 days left, and gone
        // is the one delete_certificate removes.
        m_due = add_certificate("due.shop.test", std::chrono::hours(24 * 5));
        m_kept = add_certificate("kept.shop.test", std::chrono::hours(24 * 80));
        m_gone = add_certificate("gone.shop.test", std::chrono::hours(24 * 80));
    }
    void TearDown() override
    {
        // Tasks the commands started must finish before the runner and opener are put back.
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
        // Issued 60 days ago, with expiry set from the given time left, both written as RFC 3339
        // UTC.
        record.issued_at = format_rfc3339_utc(system_now() - std::chrono::hours(24 * 60));
        record.expires_at = format_rfc3339_utc(system_now() + left);
        auto db = m_state->db()->lock();
        auto id = insert_certificate_record(*db, record);
        EXPECT_TRUE(id);
        // A failed insert is already reported by the EXPECT above, and 0 is returned in its place.
        return id ? *id : 0;
    }

    // Declared first, so the environment values below can use its path and it outlives everything
    // built in it.
    test::TempDir m_dir;
    test::ScopedEnv m_home{"HOME", m_dir.path().string()};
    test::ScopedEnv m_config{"XDG_CONFIG_HOME", (m_dir.path() / "config").string()};
    test::CloudflareStandin m_cloudflare{"tok", {{"shop.test", "zone-1"}}};
    // Declared after the standin, which must exist for base_url; the API base points the
    // Cloudflare provider at it.
    test::ScopedEnv m_api{"OMBRI_CLOUDFLARE_API_BASE", m_cloudflare.base_url()};
    std::shared_ptr<AppState> m_state;
    IssueJobRunner m_saved_runner;
    std::int64_t m_provider = 0;
    std::int64_t m_due = 0;
    std::int64_t m_kept = 0;
    std::int64_t m_gone = 0;
    test::FakeDesktopShell m_shell;
    test::ReplyLog m_log;
    // Declared last, so the runtime is destroyed first, before the log and shell its tasks answer
    // into.
    Runtime m_runtime{2};
};

TEST_F(MainThreadCommands, NoneWaitsOnTheNetworkOrOnAJob)
{
    ASSERT_TRUE(main_thread_waits_fail());
    const json::Json issue = {{"domain", "new.shop.test"}, {"alt_names", json::Json::array()},
                              {"challenge_type", "dns01"}, {"provider_id", m_provider},
                              {"dns_manual", false},       {"directory", "staging"},
                              {"contact_email", "ops@shop.test"}};
    // Arguments for each main-thread command, so a new command without an entry fails the
    // assertion below.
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
        {"list_providers", json::Json::object()},
        {"start_issue", {{"req", issue}}},
        {"cancel_issue", {{"jobId", "no-such-job"}}},
        {"get_job_status", {{"jobId", "no-such-job"}}},
        {"confirm_txt", {{"jobId", "no-such-job"}}},
        {"check_duplicate", {{"domain", "kept.shop.test"}, {"directory", "staging"}}},
        {"dismiss_update", {{"version", "9.9.9"}}},
        {"get_dismissed_update_version", json::Json::object()},
        {"cancel_update_download", json::Json::object()},
        {"open_release_page", json::Json::object()},
    };
    Dispatcher dispatcher(command_bodies(std::make_shared<test::RecordingAutostart>()), m_shell, m_runtime);
    dispatcher.set_state(m_state);
    std::vector<platform::CommandCall> calls;
    std::size_t dispatched = 0;
    for (const auto& spec : command_table()) {
        // Only commands marked Runs::Main are dispatched; task commands are covered elsewhere.
        if (spec.runs != Runs::Main)
            continue;
        SCOPED_TRACE(std::string(spec.name));
        auto found = args.find(std::string(spec.name));
        // A new command of the main thread is covered here too.
        ASSERT_NE(found, args.end()) << "no arguments for " << spec.name;
        calls.push_back(test::make_call(std::string(spec.name), found->second, m_log));
        ASSERT_TRUE(dispatcher.dispatch_command(std::move(calls.back())));
        // Answered before the dispatch returns: the body ran on this thread, as the main thread.
        EXPECT_TRUE(calls.back().reply.answered());
        ++dispatched;
    }
    EXPECT_EQ(m_log.answers().size(), dispatched);
    // Each one's time on the main thread is measured, and shown with the test's output.
    const auto times = dispatcher.main_thread_times();
    EXPECT_EQ(times.size(), dispatched);
    for (const auto& time : times) {
        EXPECT_EQ(time.runs, 1u) << time.name;
        // slowest.count() is divided by 1000 to print milliseconds, so the count is in
        // microseconds.
        std::printf("main thread: %-30.*s %8.2f ms\n", static_cast<int>(time.name.size()), time.name.data(),
                    static_cast<double>(time.slowest.count()) / 1000.0);
    }
}

}  // namespace
}  // namespace ombri

namespace ombri {
namespace {

// A wait planted in a body of the main thread (a sleep, a wait for a UDP answer, the database
// lock held by a long step elsewhere) ends the test program, naming the wait.
TEST_F(MainThreadCommands, APlantedWaitEndsTheProgram)
{
    using namespace std::chrono_literals;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(CommandRegistry&)> plant;
        const char* command;
        // Whether a job holds the database lock meanwhile, for longer than the main thread may wait.
        bool database_held;
        const char* named;
    };
    const Case cases[] = {
        {"a sleep in get_settings",
         [](CommandRegistry& registry) {
             // Added after command_bodies, so this planted body is the one dispatched for
             // get_settings.
             registry.add<CommandId::get_settings>([](const args::None&, const CommandContext& c) {
                 sleep_for(1500ms);
                 return get_settings(*c.state);
             });
         },
         "get_settings", false, "a sleep"},
        {"a UDP answer awaited in list_certificates",
         [](CommandRegistry& registry) {
             registry.add<CommandId::list_certificates>([](const args::None&, const CommandContext& c) {
                 TxtRecords records;
                 (void)query_txt_records("_acme-challenge.shop.test", {"127.0.0.1:9"}, PropagationTiming{},
                                         [] { return false; }, records);
                 return list_certificates(*c.state);
             });
         },
         "list_certificates", false, "a DNS query"},
        {"the database held by a long step", [](CommandRegistry&) {}, "list_certificates", true, "the database lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                CommandRegistry registry = command_bodies(std::make_shared<test::RecordingAutostart>());
                c.plant(registry);
                Dispatcher dispatcher(std::move(registry), m_shell, m_runtime);
                dispatcher.set_state(m_state);
                std::atomic<bool> held{false};
                std::thread holder;
                if (c.database_held) {
                    // Holds the database lock for twice the main thread's bound, so the real
                    // body's wait exceeds it.
                    holder = std::thread([&] {
                        auto db = m_state->db()->lock();
                        held = true;
                        std::this_thread::sleep_for(k_main_thread_lock_bound * 2);
                    });
                    // Spin until the holder owns the lock before dispatching, so the body cannot
                    // take it first.
                    while (!held)
                        std::this_thread::yield();
                }
                (void)dispatcher.dispatch_command(test::make_call(c.command, json::Json::object(), m_log));
                if (holder.joinable())
                    holder.join();
            },
            std::string(c.named) + " was called on the main thread");
    }
}

// The page's check and the backup export run as tasks: with many due certificates, a call that
// comes right after them is answered at once on the main thread, which neither starts the
// check's jobs, nor waits for the check's lock, nor seals the backup (each of which would end
// the test program there).
TEST_F(MainThreadCommands, TheCheckAndTheExportLeaveTheMainThreadFree)
{
    // Forty extra certificates due in 3 days give check_renewals plenty of renewals to start.
    for (int i = 0; i < 40; ++i)
        add_certificate("due" + std::to_string(i) + ".shop.test", std::chrono::hours(24 * 3));
    Dispatcher dispatcher(command_bodies(std::make_shared<test::RecordingAutostart>()), m_shell, m_runtime);
    dispatcher.set_state(m_state);
    std::vector<platform::CommandCall> calls;
    {
        // This test claims the main thread itself, around all three dispatches.
        const MainThreadClaim main_thread;
        calls.push_back(test::make_call("check_renewals", json::Json{{"force", true}}, m_log));
        // Both check_renewals and the export hand their work to tasks, so neither the check's
        // jobs, its lock nor the backup seal runs under this claim.
        ASSERT_TRUE(dispatcher.dispatch_command(std::move(calls.back())));
        calls.push_back(test::make_call("export_backup_package", json::Json{{"password", "a long pass phrase 12"}}, m_log));
        ASSERT_TRUE(dispatcher.dispatch_command(std::move(calls.back())));
        calls.push_back(test::make_call("get_app_info", json::Json::object(), m_log));
        ASSERT_TRUE(dispatcher.dispatch_command(std::move(calls.back())));
        // get_app_info is answered inside its dispatch, right after the two tasks were handed off.
        EXPECT_TRUE(calls.back().reply.answered());
    }
    // Waits for all three answers, including the two from the pool, before checking they all
    // resolved.
    m_log.wait_for(3);
    for (const auto& answer : m_log.answers())
        EXPECT_EQ(answer.outcome, Outcome::Resolved) << answer.value;
}

}  // namespace
}  // namespace ombri
