// The engine's floor for the web-view memory benchmark: the program's own GTK shell, with the
// same web context and view settings, showing one line of Chinese text instead of the front end.
// With --automation a WebDriver session may drive it, as it drives the program.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/linux/desktop/gtk_shell.hpp"

using namespace ombri;

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    const bool automation = std::find(args.begin() + 1, args.end(), "--automation") != args.end();
    auto shell = platform::desktop::make_gtk_shell(automation ? platform::desktop::Automation::Allowed
                                                              : platform::desktop::Automation::Off);
    platform::DesktopShell& s = *shell;
    platform::AppContext context = build_app_context();
    context.identifier += ".floor";
    auto instance = s.build(context, platform::ShellHandlers{}, args);
    if (!instance || *instance != platform::Instance::Primary) {
        std::fprintf(stderr, "webview_floor: the shell was not built\n");
        return 2;
    }
    auto status = s.run([&s]() -> Expected<void, std::string> {
        s.show_window();
        return {};
    });
    return status ? *status : 2;
}
