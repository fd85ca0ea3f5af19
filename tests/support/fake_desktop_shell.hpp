// A desktop shell without a window: it records what the back end asked of it and lets a test
// act as the user (tray clicks, menu items, a second launch, command calls).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace ombri::test {

struct EmittedEvent {
    std::string name;
    json::Json payload;
};

// One answer a CommandReply delivered.
struct ReplyRecord {
    platform::CommandReply::Outcome outcome;
    json::Json value;  // read back from `text`
    std::string text;  // the JSON text the shell was given
};

// Collects the answers given to replies made by reply(); thread-safe.
class ReplyLog {
public:
    platform::CommandReply reply();
    std::vector<ReplyRecord> answers() const;
    // Blocks until `count` answers have arrived.
    void wait_for(std::size_t count) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ReplyRecord> m_answers;
};

platform::CommandCall make_call(std::string name, platform::CommandPayload payload, ReplyLog& log);

class FakeDesktopShell : public platform::DesktopShell {
public:
    // What build() answers.
    Expected<platform::Instance, std::string> build_result = platform::Instance::Primary;
    // What create_tray() answers.
    Expected<void, std::string> tray_result;
    // Runs inside run() after a successful setup, as if the user acted; then run() returns the
    // quit status (-1 when nobody quit).
    std::function<void(FakeDesktopShell&)> while_running;

    // What downloads_dir() answers.
    Expected<std::filesystem::path, std::string> downloads =
        unexpected(std::string("this test set no Downloads folder"));

    // Recorded.
    std::optional<platform::AppContext> context;
    std::optional<platform::TraySpec> tray;
    platform::ShellHandlers handlers;
    int setup_calls = 0;
    int shows = 0;
    int hides = 0;
    bool visible = false;
    std::optional<int> quit_status;
    std::vector<std::string> notifications;
    std::vector<std::string> clipboard;
    std::vector<std::string> opened;

    std::vector<EmittedEvent> events() const;

    void emit(std::string_view name, const json::Json& payload) override;
    Expected<platform::Instance, std::string> build(const platform::AppContext& context,
                                                    platform::ShellHandlers handlers,
                                                    const std::vector<std::string>& args) override;
    Expected<int, std::string> run(const std::function<Expected<void, std::string>()>& setup) override;
    void quit(int status) override { quit_status = status; }
    void run_on_main(std::function<void()> task) override { task(); }
    void show_window() override
    {
        ++shows;
        visible = true;
    }
    void hide_window() override
    {
        ++hides;
        visible = false;
    }
    bool window_visible() override { return visible; }
    Expected<void, std::string> create_tray(const platform::TraySpec& spec) override;
    Expected<void, std::string> notify(std::string_view title, std::string_view body) override;
    Expected<void, std::string> write_clipboard(std::string_view text) override;
    Expected<void, std::string> open_with_default(std::string_view target) override;
    Expected<std::filesystem::path, std::string> downloads_dir() override { return downloads; }

private:
    mutable std::mutex m_events_mutex;
    std::vector<EmittedEvent> m_events;
};

}  // namespace ombri::test
