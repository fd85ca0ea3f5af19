// The program: the GTK desktop shell running the back end's start-up.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/clipboard.hpp"
#include "platform/quit_signals.hpp"
#include "platform/linux/desktop/gtk_shell.hpp"

namespace {

// The commands write the clipboard through this facility; in the program it is the shell's.
class ShellClipboard final : public ombri::platform::Clipboard {
public:
    explicit ShellClipboard(ombri::platform::DesktopShell& shell) : m_shell(shell) {}
    ombri::Expected<void, std::string> set_text(std::string_view text) override { return m_shell.write_clipboard(text); }

private:
    ombri::platform::DesktopShell& m_shell;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    // Only a start with --automation lets a WebDriver session (WebKitWebDriver) drive the window.
    const bool automation = std::find(args.begin() + 1, args.end(), "--automation") != args.end();
    auto shell = ombri::platform::desktop::make_gtk_shell(automation ? ombri::platform::desktop::Automation::Allowed
                                                                     : ombri::platform::desktop::Automation::Off);
    ombri::platform::install_clipboard(std::make_shared<ShellClipboard>(*shell));
    // A logout's SIGTERM ends the program as the tray's quit does, with the same wait for the
    // removal of TXT records.
    ombri::platform::watch_quit_signals([&shell](int) { shell->quit(ombri::k_exit_ok); });

    auto services = ombri::default_startup_services();
    // Quitting does not wait for running jobs, and their threads use the shell, the database
    // and the vault: the process ends before anything of these is destroyed.
    services.at_quit = ombri::exit_while_jobs_run;
    const int status = ombri::app_main(args, *shell, std::move(services));
    ombri::platform::install_clipboard(nullptr);
    return status;
}
