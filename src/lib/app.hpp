// Process start-up: the logger first, then the shell built from the application context, the
// setup hook (data directory, log file, application state, login entry, tray, first showing of
// the window) and the event loop until quit.
#pragma once

#include "layer/application.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/product.hpp"
#include "error/backend_error.hpp"
#include "lib/dispatcher.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/notifier.hpp"
#include "scheduler/clock.hpp"

namespace ombri {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_startup_failed = 101;

inline constexpr std::string_view k_platform_name = "linux";

// The program counts as launched by autostart when any element (the program path included)
// equals "--autostart" exactly.
bool is_autostart_launch(const std::vector<std::string>& args);

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier; "." when neither resolves.
std::filesystem::path resolve_data_dir();

platform::AppContext build_app_context();
// Builds the context on a short-lived thread with an 8 MiB stack and waits for it.
Expected<platform::AppContext, std::string> build_app_context_on_own_thread();

platform::TraySpec tray_spec();

// Shows, restores and focuses the window `main`, then emits `window://shown`.
void show_main_window(platform::DesktopShell& shell);

// Desktop notifications through the shell's notify(); the shell must outlive its use.
std::shared_ptr<platform::Notifier> shell_notifier(platform::DesktopShell& shell);

// The tray's check item: a forced renewal check on the calling thread, its outcome as
// `renewal://check-done` and, unless `window_visible` (read by the caller on the main thread,
// where the toolkit answers it), as a desktop notification. Nothing happens while no state is
// registered.
void run_tray_check(platform::DesktopShell& shell, const std::shared_ptr<AppState>& state, Runtime& runtime,
                    bool window_visible);

// What the setup hook calls that lives outside this area.
struct StartupServices {
    std::function<Result<std::shared_ptr<AppState>>(const std::filesystem::path& data_dir,
                                                    std::string_view platform_name, bool launched_by_autostart)>
        create_state;
    // The login-entry facility: the setup hook brings it in line with the setting
    // `run_at_login` (failures only logged), and the settings commands change it. When null the
    // entry is left alone and the settings commands use the platform's facility.
    std::shared_ptr<platform::Autostart> autostart;
    // The data directory; resolve_data_dir() when empty.
    std::function<std::filesystem::path()> data_dir;
    // The renewal scheduler's time and timers; when null the scheduler is not started.
    std::shared_ptr<SchedulerClock> scheduler_clock;
    // Called with the state and the exit status when the event loop has ended after a good
    // start (the tray's quit); the program ends the process there, see exit_while_jobs_run.
    // When empty run_app returns the status.
    std::function<void(AppState& state, int status)> at_quit;
};

// Ends the process with `status` once the removals of canceled jobs' TXT records have ended
// (each within its time limit), without waiting for jobs. Jobs may still run on their threads with the shell,
// the database and the vault in hand: nothing they use is destroyed under them, and the
// database lock is taken first, so that a job's database step in progress completes and no
// further one begins. A job cut off this way leaves its job-log row "running" (and a renewal
// its certificate "renewing") for the next start to close.
[[noreturn]] void exit_while_jobs_run(AppState& state, int status);

// The real ones: the application state on the platform's data protection, the platform's
// login entry, and the scheduler on the system clock and the process's run time.
StartupServices default_startup_services();

// The environment variables that point the program at test peers instead of the real services.
inline constexpr std::string_view k_test_override_variables[] = {
    "OMBRI_ACME_DIRECTORY_URL",
    "OMBRI_ACME_CA_FILE",
    "OMBRI_DNS_RESOLVERS",
    "OMBRI_UPDATE_MANIFEST_URL",
    "OMBRI_UPDATE_RELEASE_URL",
    "OMBRI_UPDATE_RELEASE_PAGE_URL",
    "OMBRI_CLOUDFLARE_API_BASE",
    "OMBRI_ALIYUN_API_BASE",
    "OMBRI_DNSPOD_API_BASE",
};
// Those of them that are set (and not empty), in the order above.
std::vector<std::string_view> active_test_overrides();

// Sends the ACME client's log records to the process logger, which keeps INFO and above, so
// they are dropped there unless its level is raised.
void install_acme_log_forwarding();

// What a failed start-up prints and logs: the error's text form followed by its detail in
// parentheses, so that a locked, damaged or misplaced database file can be told apart.
std::string startup_failure_text(const BackendError& error);

// Builds and runs the application; returns the exit status of the process.
int run_app(const std::vector<std::string>& args, platform::DesktopShell& shell, CommandRegistry bodies,
            StartupServices services);

// The process entry: installs the logger and the ACME client's forwarding, then runs the
// application with the built bodies.
int app_main(const std::vector<std::string>& args, platform::DesktopShell& shell, StartupServices services);

}  // namespace ombri
