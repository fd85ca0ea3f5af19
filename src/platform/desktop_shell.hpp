// The desktop shell as the back end sees it: one window labelled `main` showing the page, a
// tray icon with a menu, a single running instance, desktop notifications, the clipboard, the
// OS opener and the bridge that carries the page's command calls. The GTK/WebKitGTK
// implementation lives in src/platform/linux/desktop/; tests use a fake. No GTK type appears
// here, so the start-up sequence and the dispatcher stay in the core library.
#pragma once

#include "layer/foundation.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "platform/event_sink.hpp"
#include "platform/user_folders.hpp"

namespace ombri::platform {

// The identity and the window that the shell is built from. The shell adds what is its own:
// the embedded front-end files, their script hashes and the default icon.
struct AppContext {
    std::string product_name;
    std::string identifier;  // also the name of the per-user data directory
    std::string version;
    std::string window_label;  // "main"
    std::string window_url;    // "index.html" of the embedded files
    std::string window_title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible_when_created = false;
    // Without `script-src`: the shell adds the script hashes of the page it serves.
    std::string content_security_policy;
    // The longest request the bridge reads (check_request_size); a longer one is refused unread.
    std::size_t max_request_size = 0;
};

// A one-shot answer to one call of the page. Either resolve() or reject() delivers it; a second
// answer is ignored. An answer may be given from any thread: the shell's answer function must
// carry it to the main loop itself. A reply dropped unanswered rejects the call, so that a
// promise of the page can never hang. The answer function receives the value as compact JSON
// text, which is what every shell sends on: a value given as a tree is written here, one given
// already written goes through as it is.
class CommandReply {
public:
    enum class Outcome { Resolved, Rejected };
    using AnswerFn = std::function<void(Outcome, std::string_view json_text)>;

    explicit CommandReply(AnswerFn answer) : m_answer(std::move(answer)) {}
    CommandReply(CommandReply&& other) noexcept : m_answer(std::move(other.m_answer)) { other.m_answer = nullptr; }
    CommandReply& operator=(CommandReply&&) = delete;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply()
    {
        if (m_answer)
            reject(json::Json("the command ended without an answer"));
    }

    void resolve(const json::Json& value) { deliver(Outcome::Resolved, value); }
    void reject(const json::Json& value) { deliver(Outcome::Rejected, value); }
    void resolve(const json::Encoded& value) { deliver(Outcome::Resolved, value); }
    void reject(const json::Encoded& value) { deliver(Outcome::Rejected, value); }
    bool answered() const { return !m_answer; }

private:
    void deliver(Outcome outcome, const json::Json& value)
    {
        if (m_answer)
            deliver(outcome, json::Encoded{json::dump(value)});
    }
    void deliver(Outcome outcome, const json::Encoded& value)
    {
        if (!m_answer)
            return;
        AnswerFn answer = std::move(m_answer);
        m_answer = nullptr;
        answer(outcome, value.text);
    }

    AnswerFn m_answer;
};

// The payload of a call: normally one JSON value (an object of arguments); the bridge can also
// carry raw bytes, which no command with page arguments accepts.
using CommandPayload = std::variant<json::Json, std::vector<std::uint8_t>>;

struct CommandCall {
    std::string name;
    CommandPayload payload;
    CommandReply reply;
};

struct TrayMenuItem {
    std::string id;  // empty: a separator
    std::string text;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> items;  // in display order
};

// What the shell calls back into. All of them run on the main thread.
struct ShellHandlers {
    // Returns false when it does not take the name; the shell then rejects the call itself with
    // "Command {name} not found". When it returns true the call has been (or will be) answered.
    std::function<bool(CommandCall&&)> on_command;
    // A click of the left button on the tray icon, on release. The menu opens only on the right
    // button, which the shell handles alone.
    std::function<void()> on_tray_click;
    // A tray menu item was chosen, by id.
    std::function<void(std::string_view item_id)> on_tray_menu;
    // The window was closed where no tray host shows the icon: hidden, it could never come back,
    // so the close asks to end the program. Without this handler the shell hides the window.
    std::function<void()> on_close_without_tray;
    // A second launch handed over its arguments and working directory; it has ended already.
    std::function<void(const std::vector<std::string>& args, const std::filesystem::path& cwd)>
        on_second_instance;
};

enum class Instance {
    Primary,
    // Another instance runs: the arguments and working directory were handed to it.
    Secondary,
};

// emit() (from EventSink) sends an event to every listener of the page; any thread may call it.
// Closing the window `main` hides it (the shell does that itself and never destroys it), except
// where no tray host shows the icon: then the shell calls on_close_without_tray instead.
class DesktopShell : public EventSink {
public:
    // Builds the application from the context and claims the single instance. `args` is the
    // program's argument list (the program path first). Called once, on the main thread.
    virtual Expected<Instance, std::string> build(const AppContext& context, ShellHandlers handlers,
                                                  const std::vector<std::string>& args) = 0;

    // Creates the window `main` (hidden), calls `setup` once, then runs the event loop on the
    // calling thread until quit(). When `setup` fails, the shell removes the window and any tray
    // icon, does not enter the loop and returns the error text. Otherwise the status of quit().
    virtual Expected<int, std::string> run(const std::function<Expected<void, std::string>()>& setup) = 0;

    // Leaves the event loop; run() then returns `status`. Any thread.
    virtual void quit(int status) = 0;

    // Runs `task` on the main thread, soon; any thread may call it.
    virtual void run_on_main(std::function<void()> task) = 0;

    // The window `main`. Each step's failure is ignored by the shell.
    virtual void show_window() = 0;  // show, restore if minimised, focus
    virtual void hide_window() = 0;
    // False when hidden, not created, or when the window cannot say.
    virtual bool window_visible() = 0;

    // Builds the tray icon with the window's default icon (a transparent 1x1 image when there
    // is none). The icon stays until the process ends.
    virtual Expected<void, std::string> create_tray(const TraySpec& spec) = 0;

    virtual Expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
    virtual Expected<void, std::string> write_clipboard(std::string_view text) = 0;
    // A path or a URL with the OS default handler.
    virtual Expected<void, std::string> open_with_default(std::string_view target) = 0;

    // The user's Downloads folder, where exported packages go. The platform's lookup unless a
    // shell knows better (tests point it at a temporary directory).
    virtual Expected<std::filesystem::path, std::string> downloads_dir() { return user_downloads_dir(); }
};

}  // namespace ombri::platform
