// Process start-up: the logger first, then the shell built from the application context, the
// setup hook (data directory, log file, application state, login entry, tray, first showing of
// the window) and the event loop until quit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "error/backend_error.hpp"
#include "lib/dispatcher.hpp"
#include "platform/desktop_shell.hpp"

namespace ombri {

inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_startup_failed = 101;

inline constexpr std::string_view k_app_identifier = "com.zuvel.brevanto";
inline constexpr std::string_view k_window_title = "Ombri 免费SSL证书管理工具";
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

// What the setup hook calls that lives outside this area.
struct StartupServices {
    std::function<Result<std::shared_ptr<AppState>>(const std::filesystem::path& data_dir,
                                                    std::string_view platform_name, bool launched_by_autostart)>
        create_state;
    // Brings the login entry in line with the setting `run_at_login`; failures only logged.
    std::function<void(AppState&)> sync_autostart;
    // The data directory; resolve_data_dir() when empty.
    std::function<std::filesystem::path()> data_dir;
};

// Builds and runs the application; returns the exit status of the process.
int run_app(const std::vector<std::string>& args, platform::DesktopShell& shell, CommandRegistry bodies,
            StartupServices services);

// The process entry: installs the logger, then runs the application with the built bodies.
int app_main(const std::vector<std::string>& args, platform::DesktopShell& shell, StartupServices services);

}  // namespace ombri
