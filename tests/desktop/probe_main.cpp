// A program for the shell test: the GTK shell with the probe page embedded and a few commands
// of its own. The page checks the shell from inside and reports; the program prints the report
// as one JSON line and ends with 0 when every check passed.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "error/backend_error.hpp"
#include "lib/app.hpp"
#include "platform/linux/desktop/gtk_shell.hpp"

using namespace ombri;

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    auto shell = platform::desktop::make_gtk_shell();
    platform::DesktopShell& s = *shell;

    platform::ShellHandlers handlers;
    handlers.on_command = [&s](platform::CommandCall&& call) {
        const json::Json* args = std::get_if<json::Json>(&call.payload);
        if (call.name == "probe_echo") {
            call.reply.resolve(args ? args->value("value", json::Json()) : json::Json());
        } else if (call.name == "probe_fail") {
            call.reply.reject(BackendError::from_db("probe").to_json());
        } else if (call.name == "probe_thread") {
            std::thread([reply = std::move(call.reply)]() mutable { reply.resolve("from a worker"); }).detach();
        } else if (call.name == "probe_drop") {
            // The reply goes out of scope unanswered.
        } else if (call.name == "probe_bytes") {
            const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
            const bool ok = bytes && *bytes == std::vector<std::uint8_t>{1, 2, 255};
            call.reply.resolve(ok ? json::Json(bytes->size()) : json::Json(nullptr));
        } else if (call.name == "probe_emit") {
            s.emit("probe://ping", json::Json{{"n", 1}});
            call.reply.resolve(nullptr);
        } else if (call.name == "probe_ready_for_clicks") {
            std::printf("probe: ready for clicks\n");
            std::fflush(stdout);
            call.reply.resolve(nullptr);
        } else if (call.name == "probe_result") {
            const json::Json results = args ? args->value("results", json::Json::object()) : json::Json::object();
            bool all = !results.empty();
            for (const auto& [name, value] : results.items())
                all = all && value == true;
            std::printf("probe: %s\n", json::dump(results).c_str());
            std::fflush(stdout);
            call.reply.resolve(nullptr);
            s.quit(all ? 0 : 1);
        } else {
            return false;
        }
        return true;
    };

    platform::AppContext context = build_app_context();
    context.identifier += ".probe";
    auto instance = s.build(context, std::move(handlers), args);
    if (!instance || *instance != platform::Instance::Primary) {
        std::fprintf(stderr, "probe: the shell was not built\n");
        return 2;
    }
    auto status = s.run([&s]() -> Expected<void, std::string> {
        s.show_window();
        return {};
    });
    return status ? *status : 2;
}
