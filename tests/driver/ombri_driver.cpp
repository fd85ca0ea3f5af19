// The headless driver: the back end without a window, for tests. It creates the application
// state on --data-dir, reads one JSON object a line on stdin ({"cmd": NAME, "args": {...}}),
// runs each through the dispatcher of the window with the same command bodies, and prints one
// JSON line per answer ({"ok": RESULT} or {"err": ERROR}) and per event ({"event": NAME,
// "payload": ...}). At the end of input it waits for running jobs, then exits; the line
// {"tray": "quit"} ends it at once, as the tray's quit item ends the program.
//
// Secrets are protected under the key file alone (never the desktop keyring), which lives under
// $XDG_CONFIG_HOME like the real one, so a test points that at a temporary directory. The login
// entry and the opener do not reach the desktop: they are reported as {"shell": ...} lines. No
// clipboard is installed, so copy_to_clipboard fails as it does before a toolkit is up.
//
// The renewal scheduler runs as at start-up, on a clock that moves only when a line says so:
// {"driver": "advance_clock", "seconds": N} moves it N seconds forward and runs the passes that
// fall due on the input thread, answering {"ok": number of passes}. {"driver": "tray", "item":
// ID} acts as the tray menu item ("check" or "show"; the window starts hidden), answering
// {"ok": null}.
#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acme/flow.hpp"
#include "acme/remembered_txt.hpp"
#include "acme/runner.hpp"
#include "backup/export.hpp"
#include "backup/leftovers.hpp"
#include "backup/restore.hpp"
#include "cert/files.hpp"
#include "commands/providers.hpp"
#include "http01/self_check.hpp"
#include "lib/app.hpp"
#include "lib/command_bodies.hpp"
#include "lib/dispatcher.hpp"
#include "lib/kept_orders_start.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/secret_service_protection.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/quit_signals.hpp"
#include "platform/user_folders.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "state/app_state.hpp"
#include "support/manual_clock.hpp"

namespace ombri {
namespace {

std::mutex g_out_mutex;

void print_text_line(std::string_view text)
{
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_line(const json::Json& line)
{
    print_text_line(json::dump(line));
}

// The shell's facilities are reported on the output instead of reaching the desktop.
class HeadlessShell : public platform::DesktopShell {
public:
    void emit(std::string_view name, const json::Json& payload) override
    {
        print_line(json::Json{{"event", name}, {"payload", payload}});
    }
    Expected<platform::Instance, std::string> build(const platform::AppContext&, platform::ShellHandlers,
                                                    const std::vector<std::string>&) override
    {
        return platform::Instance::Primary;
    }
    Expected<int, std::string> run(const std::function<Expected<void, std::string>()>& setup) override
    {
        if (auto done = setup(); !done)
            return unexpected(done.error());
        return 0;
    }
    void quit(int status) override { print_line(json::Json{{"shell", "quit"}, {"status", status}}); }
    void run_on_main(std::function<void()> task) override
    {
        std::lock_guard lock(m_main_mutex);
        task();
    }
    void show_window() override { m_visible = true; }
    void hide_window() override { m_visible = false; }
    bool window_visible() override { return m_visible; }
    Expected<void, std::string> create_tray(const platform::TraySpec&) override { return {}; }
    Expected<void, std::string> notify(std::string_view title, std::string_view body) override
    {
        print_line(json::Json{{"shell", "notify"}, {"title", title}, {"body", body}});
        return {};
    }
    Expected<void, std::string> write_clipboard(std::string_view text) override
    {
        print_line(json::Json{{"shell", "clipboard"}, {"text", text}});
        return {};
    }
    Expected<void, std::string> open_with_default(std::string_view target) override
    {
        print_line(json::Json{{"shell", "open"}, {"target", target}});
        return {};
    }

private:
    std::mutex m_main_mutex;
    bool m_visible = false;
};

class ReportingAutostart : public platform::Autostart {
public:
    Expected<void, std::string> enable() override { return report(true); }
    Expected<void, std::string> disable() override { return report(false); }

private:
    static Expected<void, std::string> report(bool enabled)
    {
        print_line(json::Json{{"shell", "autostart"}, {"enabled", enabled}});
        return {};
    }
};

class ReportingOpener : public platform::Opener {
public:
    Expected<void, std::string> open(std::string_view target) override
    {
        print_line(json::Json{{"shell", "open"}, {"target", target}});
        return {};
    }
};

// The driver's own lines. The answer is printed like a command's.
void run_driver_line(const json::Json& line, HeadlessShell& shell, const std::shared_ptr<AppState>& state,
                     Runtime& runtime, test::ManualClock& clock)
{
    const std::string what = line["driver"].is_string() ? line["driver"].get<std::string>() : std::string();
    if (what == "advance_clock" && line.contains("seconds") && line["seconds"].is_number_integer()) {
        auto ran = clock.advance(std::chrono::seconds(line["seconds"].get<std::int64_t>()));
        print_line(json::Json{{"ok", ran}});
        return;
    }
    if (what == "tray" && line.contains("item") && line["item"].is_string()) {
        if (line["item"] == "check")
            run_tray_check(shell, state, runtime, shell.window_visible());
        else if (line["item"] == "show")
            show_main_window(shell);
        print_line(json::Json{{"ok", nullptr}});
        return;
    }
    print_line(json::Json{{"err", "unknown driver line: " + json::dump(line)}});
}

// The step named by `variable` as STEP[:N]: the driver is to end when a change reaches STEP for
// the Nth time (the first when N is left off). An unknown name ends the driver at once, since
// the test that set it would otherwise pass without the kill it asks for.
template <typename Step, std::size_t Count>
std::optional<std::pair<Step, int>> kill_step_from_env(const char* variable,
                                                       const std::pair<std::string_view, Step> (&steps)[Count])
{
    const char* spec = std::getenv(variable);
    if (!spec || !*spec)
        return std::nullopt;
    std::string_view text = spec;
    int nth = 1;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        nth = std::atoi(std::string(text.substr(colon + 1)).c_str());
        text = text.substr(0, colon);
    }
    for (const auto& [name, step] : steps) {
        if (name == text)
            return std::pair{step, nth};
    }
    fmt::print(stderr, "unknown {} step: {}\n", variable, text);
    std::exit(2);
}

// A hook that ends the driver by SIGKILL when `target` is reached for the `nth` time, counted
// over every thread that reaches a step.
template <typename Step>
std::function<void(Step)> kill_when_reached(Step target, int nth)
{
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [=](Step reached) {
        if (reached == target && ++*seen == nth)
            std::raise(SIGKILL);
    };
}

// OMBRI_DRIVER_KILL_AT=STEP[:N] ends the driver by SIGKILL, as a kill at that moment would end
// it, at a step of a certificate change.
void install_kill_step()
{
    static constexpr std::pair<std::string_view, CertStep> k_steps[] = {
        {"renewal_marked", CertStep::renewal_marked}, {"staged", CertStep::staged},
        {"journaled", CertStep::journaled},           {"half_swapped", CertStep::half_swapped},
        {"swapped", CertStep::swapped},               {"committed", CertStep::committed},
        {"set_aside", CertStep::set_aside},           {"row_deleted", CertStep::row_deleted},
        {"writing", CertStep::writing},               {"key_sealed", CertStep::key_sealed},
        {"order_kept", CertStep::order_kept},         {"folder_checked", CertStep::folder_checked},
    };
    if (auto kill = kill_step_from_env("OMBRI_DRIVER_KILL_AT", k_steps)) {
        set_cert_step_hook(kill_when_reached(kill->first, kill->second));
    }
}

// OMBRI_DRIVER_IO_FAULT_AT=STEP[:N] arms the library that fails the disk (tests/support/preload,
// given as LD_PRELOAD) when a certificate change reaches STEP for the Nth time: from then on the
// writes and syncs it counts fail from the one its own variables name. Without that library the
// driver ends at once, as the test would otherwise pass without the fault it asks for.
void install_io_fault_step()
{
    static constexpr std::pair<std::string_view, CertStep> k_steps[] = {
        {"swapped", CertStep::swapped},
        {"set_aside", CertStep::set_aside},
    };
    auto fault = kill_step_from_env("OMBRI_DRIVER_IO_FAULT_AT", k_steps);
    if (!fault)
        return;
    using Arm = void (*)();
    auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "ombri_io_faults_arm"));
    if (!arm) {
        fmt::print(stderr, "OMBRI_DRIVER_IO_FAULT_AT needs the fault library in LD_PRELOAD\n");
        std::exit(2);
    }
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto earlier = std::make_shared<CertStepHook>();
    *earlier = set_cert_step_hook([=, target = fault->first, nth = fault->second](CertStep reached) {
        if (reached == target && ++*seen == nth)
            arm();
        if (*earlier)
            (*earlier)(reached);
    });
}

// OMBRI_DRIVER_PROVIDER_KILL_AT=STEP[:N] does the same at a step of a provider's save or delete.
void install_provider_kill_step()
{
    static constexpr std::pair<std::string_view, ProviderStep> k_steps[] = {
        {"secret_written", ProviderStep::secret_written},
        {"row_committed", ProviderStep::row_committed},
        {"row_deleted", ProviderStep::row_deleted},
    };
    if (auto kill = kill_step_from_env("OMBRI_DRIVER_PROVIDER_KILL_AT", k_steps)) {
        set_provider_step_hook([target = kill->first, nth = kill->second, seen = 0](ProviderStep reached) mutable {
            if (reached == target && ++seen == nth)
                std::raise(SIGKILL);
        });
    }
}

platform::CommandReply print_reply()
{
    // The answer's text goes into the line as it came, as the window puts it into its script.
    return platform::CommandReply([](platform::CommandReply::Outcome outcome, std::string_view json_text) {
        const std::string_view key = outcome == platform::CommandReply::Outcome::Resolved ? "ok" : "err";
        std::string line;
        line.reserve(json_text.size() + 10);
        line += "{\"";
        line += key;
        line += "\":";
        line += json_text;
        line += '}';
        print_text_line(line);
    });
}

// OMBRI_DRIVER_RESTORE_KILL_AT=STEP[:N] does the same at a step of a restore, so that a test can
// see what the next start makes of what it left.
void install_restore_kill_step()
{
    static constexpr std::pair<std::string_view, RestoreStep> k_steps[] = {
        {"safety_copied", RestoreStep::safety_copied},
        {"files_staged", RestoreStep::files_staged},
        {"database_replaced", RestoreStep::database_replaced},
        {"secrets_written", RestoreStep::secrets_written},
        {"file_moved", RestoreStep::file_moved},
        {"committed", RestoreStep::committed},
    };
    if (auto kill = kill_step_from_env("OMBRI_DRIVER_RESTORE_KILL_AT", k_steps)) {
        set_restore_step_hook([kill = kill_when_reached(kill->first, kill->second)](RestoreStep reached) -> Result<void> {
            kill(reached);
            return {};
        });
    }
}

// OMBRI_DRIVER_EXPORT_KILL_AT=STEP[:N] does the same at a step of a backup export.
void install_export_kill_step()
{
    static constexpr std::pair<std::string_view, ExportStep> k_steps[] = {
        {"temp_written", ExportStep::temp_written},
        {"moved", ExportStep::moved},
    };
    if (auto kill = kill_step_from_env("OMBRI_DRIVER_EXPORT_KILL_AT", k_steps))
        set_export_step_hook(kill_when_reached(kill->first, kill->second));
}

enum class LineRead { Line, TooLong, End };

// One line of input without its line break. A line longer than any valid request is not kept:
// its bytes are passed over up to the line break, as the window's bridge refuses such a call
// before reading it.
LineRead read_request_line(std::istream& in, std::string& line)
{
    line.clear();
    std::streambuf* source = in.rdbuf();
    bool any = false;
    for (int c; (c = source->sbumpc()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() <= k_max_request_size)
            line.push_back(static_cast<char>(c));
    }
    if (!any)
        return LineRead::End;
    if (line.size() > k_max_request_size) {
        line.clear();
        line.shrink_to_fit();
        return LineRead::TooLong;
    }
    return LineRead::Line;
}

int driver_main(int argc, char** argv)
{
    std::filesystem::path data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc)
            data_dir = argv[++i];
    }
    if (data_dir.empty()) {
        fmt::print(stderr, "usage: ombri_driver --data-dir DIR\n");
        return 2;
    }
    init_logger();
    install_acme_log_forwarding();
    open_log_file(data_dir);

    auto protection = std::make_shared<platform::SecretServiceProtection>(platform::MasterKeyStore::KeyFileOnly,
                                                                          platform::default_master_key_path());
    auto state = open_app_state(data_dir, std::string(k_platform_name), false, std::move(protection));
    if (!state) {
        const std::string text = startup_failure_text(state.error());
        log_error("failed to init app state: {}", text);
        fmt::print(stderr, "failed to init app state: {}\n", text);
        return k_exit_startup_failed;
    }
    {
        auto downloads = platform::user_downloads_dir();
        sweep_backup_leftovers(platform::temp_folder(), downloads ? *downloads : std::filesystem::path());
    }
    // What an earlier run left at the providers, as the program's start removes it; a quit
    // signal ends the driver as the tray's quit does.
    remove_remembered_txt_records(**state);
    platform::watch_quit_signals([quitting = *state](int) { exit_while_jobs_run(*quitting, k_exit_ok); });
    install_restore_kill_step();
    install_export_kill_step();
    platform::install_opener(std::make_shared<ReportingOpener>());

    HeadlessShell shell;
    Runtime& runtime = Runtime::process();
    Dispatcher dispatcher(command_bodies(std::make_shared<ReportingAutostart>()), shell, runtime);
    // The real flow, except that the HTTP-01 self-check asks the job's own server on loopback:
    // a test's names resolve only at the test's DNS server, and the driver never leaves 127.0.0.1.
    install_issue_job_runner([](IssueJob& job) {
        FlowOptions options;
        options.self_check = [](const ChallengeServer& server, std::string_view, std::string_view token,
                                std::uint16_t, const std::function<bool()>& canceled) {
            return self_check_challenge(server, "127.0.0.1", token, server.port(), canceled);
        };
        return run_issue_flow_with(job, options);
    });
    install_kill_step();
    install_io_fault_step();
    install_provider_kill_step();
    dispatcher.set_state(*state);
    platform::install_notifier(shell_notifier(shell));
    auto clock = std::make_shared<test::ManualClock>();
    start_scheduler(SchedulerContext{*state, &shell, &runtime, clock});
    finish_kept_orders_in_background(*state, shell, runtime);

    std::string line;
    for (LineRead read; (read = read_request_line(std::cin, line)) != LineRead::End;) {
        if (read == LineRead::TooLong) {
            auto refused = platform::check_request_size(k_max_request_size + 1, k_max_request_size);
            print_line(json::Json{{"err", refused.error().to_json()}});
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto parsed = json::parse(line);
        // A long line's text is not kept while its command runs: the tree holds what it said.
        if (line.capacity() > 1024 * 1024)
            std::string().swap(line);
        // The tray's quit item: the program ends the same way, at once, with its jobs running.
        if (parsed && parsed->is_object() && parsed->contains("tray") && (*parsed)["tray"] == "quit")
            exit_while_jobs_run(**state, k_exit_ok);
        if (parsed && parsed->is_object() && parsed->contains("driver")) {
            shell.run_on_main([&] { run_driver_line(*parsed, shell, *state, runtime, *clock); });
            continue;
        }
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
            print_line(json::Json{{"err", parsed ? std::string("expected {\"cmd\": NAME, \"args\": {...}}")
                                                 : parsed.error()}});
            continue;
        }
        std::string name = (*parsed)["cmd"].get<std::string>();
        json::Json args = parsed->contains("args") ? std::move((*parsed)["args"]) : json::Json::object();
        platform::CommandCall call{name, std::move(args), print_reply()};
        // Calls from the page arrive on one thread, one after another; so do these.
        bool taken = false;
        shell.run_on_main([&] { taken = dispatcher.dispatch_command(std::move(call)); });
        if (!taken)
            call.reply.reject(platform::command_not_found_text(name));
    }
    runtime.wait_idle();
    // The scheduler's waiting passes hold the clock's owner; they would never run now.
    clock->reset();
    platform::install_notifier(nullptr);
    return 0;
}

}  // namespace
}  // namespace ombri

int main(int argc, char** argv)
{
    return ombri::driver_main(argc, argv);
}
