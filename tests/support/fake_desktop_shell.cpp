/*
 * Records what the back end asks of the fake shell: ReplyLog parses each answer given to its
 * replies and wakes waiters, make_call pairs a command with such a reply, and FakeDesktopShell
 * keeps each request in public fields. Events sit behind their own mutex because emit() may run on
 * another thread while the test reads them.
 */
#include "support/fake_desktop_shell.hpp"

#include <condition_variable>

#include "common/main_thread.hpp"

namespace ombri::test {

// Each reply refers to this log, so the log must outlive the replies it makes.
platform::CommandReply ReplyLog::reply()
{
    // The answer is read back from the text a shell would send, so the tests see what the page
    // would receive.
    return platform::CommandReply([this](platform::CommandReply::Outcome outcome, std::string_view json_text) {
        // Text that does not parse is still recorded, as a string naming the error, so wait_for()
        // is not left waiting.
        auto value = json::parse(json_text);
        std::lock_guard lock(m_mutex);
        m_answers.push_back({outcome, value ? std::move(*value) : json::Json("unreadable answer: " + value.error()),
                             std::string(json_text)});
        m_changed.notify_all();
    });
}

std::vector<ReplyRecord> ReplyLog::answers() const
{
    std::lock_guard lock(m_mutex);
    return m_answers;
}

void ReplyLog::wait_for(std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    // Answers already in count, e.g. wait_for(2) after two answers returns at once.
    m_changed.wait(lock, [&] { return m_answers.size() >= count; });
}

platform::CommandCall make_call(std::string name, platform::CommandPayload payload, ReplyLog& log)
{
    return platform::CommandCall{std::move(name), std::move(payload), log.reply()};
}

std::vector<EmittedEvent> FakeDesktopShell::events() const
{
    std::lock_guard lock(m_events_mutex);
    return m_events;
}

void FakeDesktopShell::emit(std::string_view name, const json::Json& payload)
{
    std::lock_guard lock(m_events_mutex);
    m_events.push_back({std::string(name), payload});
}

Expected<platform::Instance, std::string> FakeDesktopShell::build(const platform::AppContext& built,
                                                                  platform::ShellHandlers given,
                                                                  const std::vector<std::string>&)
{
    context = built;
    handlers = std::move(given);
    return build_result;
}

Expected<int, std::string> FakeDesktopShell::run(const std::function<Expected<void, std::string>()>& setup)
{
    ++setup_calls;
    // The thread that runs the shell is the main thread while it runs, as the real shell's is.
    const MainThreadClaim main_thread;
    // A failed setup drops the tray, hides the window and skips while_running.
    if (auto done = setup(); !done) {
        tray.reset();
        visible = false;
        return unexpected(done.error());
    }
    if (while_running)
        while_running(*this);
    // Stays -1 unless quit() was called during setup or while_running.
    return quit_status.value_or(-1);
}

Expected<void, std::string> FakeDesktopShell::create_tray(const platform::TraySpec& spec)
{
    // On failure tray keeps its earlier value.
    if (!tray_result)
        return tray_result;
    tray = spec;
    return {};
}

Expected<void, std::string> FakeDesktopShell::notify(std::string_view title, std::string_view body)
{
    // E.g. title Saved and body Done are kept as Saved|Done.
    notifications.push_back(std::string(title) + "|" + std::string(body));
    return {};
}

Expected<void, std::string> FakeDesktopShell::write_clipboard(std::string_view text)
{
    clipboard.emplace_back(text);
    return {};
}

Expected<void, std::string> FakeDesktopShell::open_with_default(std::string_view target)
{
    opened.emplace_back(target);
    return {};
}

}  // namespace ombri::test
