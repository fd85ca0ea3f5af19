#include "lib/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acme/remembered_txt.hpp"
#include "acme/runner.hpp"
#include "acme/txt_removal.hpp"
#include "backup/leftovers.hpp"
#include "commands/autostart_sync.hpp"
#include "commands/renewal.hpp"
#include "common/try.hpp"
#include "lib/command_bodies.hpp"
#include "lib/kept_orders_start.hpp"
#include "lib/startup_recovery.hpp"
#include "logs/logger.hpp"
#include "notify/notifications.hpp"
#include "notify/renewal_notices.hpp"
#include "platform/data_protection.hpp"
#include "platform/event_sink.hpp"
#include "platform/notifier.hpp"
#include "platform/user_folders.hpp"
#include "quillet/log.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "state/app_state.hpp"
#include "state/job_log_trim.hpp"

namespace ombri {
namespace {

// Desktop notifications through the shell's own facility.
class ShellNotifier final : public platform::Notifier {
public:
    explicit ShellNotifier(platform::DesktopShell& shell) : m_shell(shell) {}
    Expected<void, std::string> notify(std::string_view title, std::string_view body) override
    {
        return m_shell.notify(title, body);
    }

private:
    platform::DesktopShell& m_shell;
};

}  // namespace

bool is_autostart_launch(const std::vector<std::string>& args)
{
    for (const auto& arg : args)
        if (arg == "--autostart")
            return true;
    return false;
}

std::filesystem::path resolve_data_dir()
{
    if (auto base = platform::user_data_dir())
        return *base / k_app_identifier;
    return ".";
}

platform::AppContext build_app_context()
{
    platform::AppContext context;
    context.product_name = std::string(k_product_name);
    context.identifier = std::string(k_app_identifier);
    context.version = OMBRI_VERSION;
    context.window_label = "main";
    context.window_url = "index.html";
    context.window_title = std::string(k_window_title);
    context.width = 1040;
    context.height = 720;
    context.min_width = 860;
    context.min_height = 600;
    context.visible_when_created = false;
    context.content_security_policy =
        "default-src 'self'; "
        "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:5173; "
        "img-src 'self' asset: http://asset.localhost data:; "
        "style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:";
    context.max_request_size = k_max_request_size;
    return context;
}

Expected<platform::AppContext, std::string> build_app_context_on_own_thread()
{
    constexpr std::size_t k_stack_size = 8 * 1024 * 1024;
    struct Job {
        platform::AppContext context;
    } job;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return unexpected(fmt::format("failed to prepare the context thread: {}", std::strerror(rc)));
    if (int rc = pthread_attr_setstacksize(&attr, k_stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return unexpected(fmt::format("failed to prepare the context thread: {}", std::strerror(rc)));
    }
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            static_cast<Job*>(arg)->context = build_app_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return unexpected(fmt::format("failed to spawn the context thread: {}", std::strerror(rc)));
    if (int join = pthread_join(thread, nullptr); join != 0)
        return unexpected(fmt::format("failed to join the context thread: {}", std::strerror(join)));
    return std::move(job.context);
}

platform::TraySpec tray_spec()
{
    return platform::TraySpec{"main-tray",
                              std::string(k_window_title),
                              {{"show", "打开 Ombri 免费SSL证书管理工具"}, {"check", "立即检查续期"}, {"", ""}, {"quit", "退出"}}};
}

void show_main_window(platform::DesktopShell& shell)
{
    shell.show_window();
    shell.emit(k_window_shown_event, nullptr);
}

std::shared_ptr<platform::Notifier> shell_notifier(platform::DesktopShell& shell)
{
    return std::make_shared<ShellNotifier>(shell);
}

void run_tray_check(platform::DesktopShell& shell, const std::shared_ptr<AppState>& state, Runtime& runtime,
                    bool window_visible)
{
    if (!state)
        return;
    auto results = check_renewals(*state, true, IssueServices{shell, runtime});
    if (results)
        send_check_result_notice(shell, *results, window_visible,
                                 state->renewal_turns()->running() + state->renewal_turns()->waiting());
    else
        send_check_failed_notice(shell, results.error().message(), window_visible);
}

std::string startup_failure_text(const BackendError& error)
{
    std::string text = error.to_text();
    if (const auto& detail = error.detail())
        text += " (" + *detail + ")";
    return text;
}

int run_app(const std::vector<std::string>& args, platform::DesktopShell& shell, CommandRegistry bodies,
            StartupServices services)
{
    Dispatcher dispatcher(std::move(bodies), shell, Runtime::process());

    platform::ShellHandlers handlers;
    handlers.on_command = [&dispatcher](platform::CommandCall&& call) {
        return dispatcher.dispatch_command(std::move(call));
    };
    handlers.on_tray_click = [&shell] { show_main_window(shell); };
    const auto quit_program = [&shell] { shell.quit(k_exit_ok); };
    handlers.on_tray_menu = [&shell, &dispatcher, quit_program](std::string_view id) {
        // The tray's items come on the main thread; the check waits on the store and on a
        // scheduled pass, so it runs as a task, as the page's check does.
        if (id == "show") {
            show_main_window(shell);
        } else if (id == "check") {
            const bool visible = shell.window_visible();
            Runtime::process().spawn([&shell, state = dispatcher.state(), visible] {
                run_tray_check(shell, state, Runtime::process(), visible);
            });
        } else if (id == "quit") {
            quit_program();
        }
    };
    // Where no tray host shows the icon, closing the window is the way to quit.
    handlers.on_close_without_tray = quit_program;
    // A second launch only brings the window back; its arguments do not matter.
    handlers.on_second_instance = [&shell](const std::vector<std::string>&, const std::filesystem::path&) {
        show_main_window(shell);
    };

    // The notifier refers to the shell, so it goes when the shell's run ends.
    platform::install_notifier(shell_notifier(shell));
    struct NotifierRemoval {
        ~NotifierRemoval() { platform::install_notifier(nullptr); }
    } notifier_removal;

    auto context = build_app_context_on_own_thread();
    if (!context) {
        fmt::print(stderr, "error while building the application context: {}\n", context.error());
        return k_exit_startup_failed;
    }
    auto instance = shell.build(*context, std::move(handlers), args);
    if (!instance) {
        fmt::print(stderr, "error while building the application: {}\n", instance.error());
        return k_exit_startup_failed;
    }
    if (*instance == platform::Instance::Secondary)
        return k_exit_ok;

    std::shared_ptr<AppState> running_state;
    auto setup = [&]() -> Expected<void, std::string> {
        std::filesystem::path data_dir = services.data_dir ? services.data_dir() : resolve_data_dir();
        open_log_file(data_dir);
        // The shipped program honours them too (the end-to-end tests run it); whoever reads the
        // log must see that it is not talking to the real services.
        if (auto overrides = active_test_overrides(); !overrides.empty())
            log_warn("test overrides in effect: {}", fmt::join(overrides, ", "));
        bool autostart = is_autostart_launch(args);
        // Opening the state reads the disk and asks the keyring: it runs on a thread of its
        // own, which the main thread waits for only here, before the loop serves anything.
        std::optional<Result<std::shared_ptr<AppState>>> opened;
        std::thread([&] { opened.emplace(services.create_state(data_dir, k_platform_name, autostart)); }).join();
        auto& state = *opened;
        if (!state) {
            std::string text = startup_failure_text(state.error());
            log_error("failed to init app state: {}", text);
            return unexpected(std::move(text));
        }
        {
            auto downloads = platform::user_downloads_dir();
            sweep_backup_leftovers(platform::temp_folder(), downloads ? *downloads : std::filesystem::path());
        }
        // What an earlier run left at the providers; the list is read before any job can start.
        remove_remembered_txt_records(**state);
        dispatcher.set_state(*state);
        running_state = *state;
        // What an earlier release let grow goes on a worker, in steps, beside the first commands.
        trim_job_log_later(Runtime::process(), **state);
        if (services.autostart)
            sync_autostart(**state, *services.autostart);
        OMBRI_TRY(shell.create_tray(tray_spec()));
        if (services.scheduler_clock)
            start_scheduler(SchedulerContext{*state, &shell, &Runtime::process(), services.scheduler_clock});
        // What an earlier run's authority issued and the run could not store.
        finish_kept_orders_in_background(*state, shell, Runtime::process());
        if (!autostart)
            show_main_window(shell);
        return {};
    };
    auto status = shell.run(setup);
    if (!status) {
        fmt::print(stderr, "error while running the application: {}\n", status.error());
        return k_exit_startup_failed;
    }
    if (services.at_quit && running_state)
        services.at_quit(*running_state, *status);
    return *status;
}

void exit_while_jobs_run(AppState& state, int status)
{
    // The records at the providers are removed before the process ends, all within one bound
    // from here that a second quit does not move: the removals under way (a canceled job's, the
    // start's) go on within it, and every record the store lists that none of them has (of jobs
    // that end with the process, a cancel not yet taken up among them) is tried once. What is
    // left stays listed for the next start. The renewals that wait for their turn end now,
    // before the wait, so that none starts during it.
    state.renewal_turns()->close();
    // The checks whose jobs end with the process tell what has ended of them now.
    send_pending_renewal_pass_notices();
    bound_txt_removals_for_quit();
    remove_remembered_txt_records(state);
    wait_for_background_txt_removals();
    auto held = state.db()->lock();
    std::_Exit(status);
}

std::vector<std::string_view> active_test_overrides()
{
    std::vector<std::string_view> set;
    for (std::string_view name : k_test_override_variables) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value && *value)
            set.push_back(name);
    }
    return set;
}

StartupServices default_startup_services()
{
    StartupServices services;
    services.create_state = [](const std::filesystem::path& data_dir, std::string_view platform_name,
                               bool launched_by_autostart) {
        return open_app_state(data_dir, std::string(platform_name), launched_by_autostart,
                              platform::default_data_protection());
    };
    services.autostart = platform::default_autostart();
    services.scheduler_clock = std::make_shared<RuntimeClock>(Runtime::process());
    return services;
}

void install_acme_log_forwarding()
{
    quillet::set_log_sink([](quillet::LogLevel level, std::string_view target, std::string_view message) {
        log_at(level == quillet::LogLevel::Debug ? LogLevel::Debug : LogLevel::Trace, "{}: {}", target, message);
    });
}

int app_main(const std::vector<std::string>& args, platform::DesktopShell& shell, StartupServices services)
{
    init_logger();
    install_acme_log_forwarding();
    install_issue_job_runner();
    auto autostart = services.autostart ? services.autostart : platform::default_autostart();
    return run_app(args, shell, command_bodies(std::move(autostart)), std::move(services));
}

}  // namespace ombri
