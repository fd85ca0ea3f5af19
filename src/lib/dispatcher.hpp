// The one command handler of the shell: matches the name against the command table, reads the
// arguments, runs the registered body on the main thread or as a task, and answers the call
// exactly once. A command whose body is not registered is unknown, like any other name.
#pragma once

#include "layer/application.hpp"

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backup/container.hpp"
#include "error/backend_error.hpp"
#include "lib/command_args.hpp"
#include "platform/bridge_request.hpp"
#include "platform/desktop_shell.hpp"
#include "runtime/runtime.hpp"

namespace ombri {

class AppState;

// The values a body receives besides the page's arguments.
struct CommandContext {
    std::shared_ptr<AppState> state;  // null until start-up registers it
    platform::DesktopShell* app = nullptr;
    Runtime* runtime = nullptr;
};

// The longest request text the page has reason to send: the largest backup the import takes,
// in Base64, with room for the rest of its call (the pass phrase, the keys, the id). The limit
// of the bridge's requests (platform/bridge_request.hpp), which the shell is given with its
// context.
inline constexpr std::size_t k_max_request_size = k_max_backup_text_size + 1024 * 1024;

// Answer encoding: one rule per kind of value. Each takes its value over, so that the texts of
// a body's result move into the answer instead of being copied. A body whose answer has many
// rows returns it already written (json::Encoded), which goes to the shell as it is.
inline json::Json encode_answer(json::Json value) { return value; }
inline json::Json encode_answer(std::string value) { return value; }
inline json::Json encode_answer(std::int64_t value) { return value; }
inline json::Json encode_answer(bool value) { return value; }
template <class T>
    requires requires(T v) {
        { to_json(std::move(v)) } -> std::convertible_to<json::Json>;
    }
json::Json encode_answer(T value)
{
    return to_json(std::move(value));
}
template <class T>
json::Json encode_answer(std::optional<T> value)
{
    return value ? encode_answer(std::move(*value)) : json::Json(nullptr);
}
template <class T>
json::Json encode_answer(std::vector<T> values)
{
    json::Json out = json::Json::array();
    auto& items = out.get_ref<json::Json::array_t&>();
    items.reserve(values.size());
    for (auto& v : values)
        items.push_back(encode_answer(std::move(v)));
    return out;
}

// How one call ends: resolved or rejected with a JSON value, written as text.
struct Answer {
    Answer(platform::CommandReply::Outcome how, const json::Json& tree) : outcome(how), value{json::dump(tree)} {}
    Answer(platform::CommandReply::Outcome how, json::Encoded text) : outcome(how), value(std::move(text)) {}

    platform::CommandReply::Outcome outcome;
    json::Encoded value;
};

// The text of a body's answer: written here unless the body wrote it itself.
template <class T>
Answer resolved_answer(T value)
{
    if constexpr (std::is_same_v<T, json::Encoded>)
        return {platform::CommandReply::Outcome::Resolved, std::move(value)};
    else
        return {platform::CommandReply::Outcome::Resolved, encode_answer(std::move(value))};
}

// The bodies that exist, by command. Registration is separate from the table, so decoding
// works for all 39 commands while only the built subsystems answer.
class CommandRegistry {
public:
    // The payload is given up to the handler: its texts move into the arguments.
    using Handler = std::function<Answer(const CommandContext&, platform::CommandPayload&)>;

    // `body` is called as body(Args&, const CommandContext&) (a body that keeps a long text
    // moves it out of the arguments; most take them as const Args&) and returns Result<T> (or a
    // plain T for the bodies that cannot fail).
    template <CommandId Id, class Body>
    void add(Body body)
    {
        constexpr std::size_t index = static_cast<std::size_t>(Id);
        m_handlers[index] = [body = std::move(body)](const CommandContext& context,
                                                     platform::CommandPayload& payload) -> Answer {
            const CommandSpec& spec = command_table()[index];
            if (spec.runs == Runs::Task) {
                // A task reads the state before its page arguments.
                if (auto missing = check_state(spec, context))
                    return *missing;
            }
            auto decoded = decode_args<ArgsOf_t<Id>>(spec.name, payload);
            if (!decoded)
                return {platform::CommandReply::Outcome::Rejected, std::move(decoded).error()};
            if (spec.runs == Runs::Main) {
                if (auto missing = check_state(spec, context))
                    return *missing;
            }
            return run_body(body, *decoded, context);
        };
    }

    bool has(CommandId id) const { return static_cast<bool>(m_handlers[static_cast<std::size_t>(id)]); }
    const Handler& handler(CommandId id) const { return m_handlers[static_cast<std::size_t>(id)]; }

private:
    static std::optional<Answer> check_state(const CommandSpec& spec, const CommandContext& context);

    template <class Body, class Args>
    static Answer run_body(const Body& body, Args& args, const CommandContext& context)
    {
        using Returned = std::invoke_result_t<const Body&, Args&, const CommandContext&>;
        try {
            if constexpr (std::is_void_v<Returned>) {
                body(args, context);
                return {platform::CommandReply::Outcome::Resolved, nullptr};
            } else if constexpr (requires(Returned r) {
                                     r.error().to_json();
                                     r.has_value();
                                 }) {
                Returned result = body(args, context);
                if (!result)
                    return {platform::CommandReply::Outcome::Rejected, result.error().to_json()};
                if constexpr (std::is_void_v<typename Returned::value_type>)
                    return {platform::CommandReply::Outcome::Resolved, nullptr};
                else
                    return resolved_answer(std::move(*result));
            } else {
                return resolved_answer(body(args, context));
            }
        } catch (const std::exception& e) {
            // Bodies do not throw; the encoder can (a value it cannot write). The page gets the
            // text as the rejection.
            return {platform::CommandReply::Outcome::Rejected, json::Json(e.what())};
        }
    }

    std::vector<Handler> m_handlers = std::vector<Handler>(k_command_count);
};

// What the main thread has spent in one command's body: how often it ran there, the whole time
// and its slowest run.
struct MainThreadTime {
    std::string_view name;
    std::size_t runs = 0;
    std::chrono::microseconds total{0};
    std::chrono::microseconds slowest{0};
};

class Dispatcher {
public:
    Dispatcher(CommandRegistry registry, platform::DesktopShell& app, Runtime& runtime);

    // Registers the application state; until then the commands that take it are rejected.
    void set_state(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state() const;

    // True when the name is a registered command: the call is answered now, or by its task.
    // False for any other name; the call is then left to the caller, which rejects it with
    // command_not_found_text().
    bool dispatch_command(platform::CommandCall&& call);

    // Every command whose body has run on the main thread, in the table's order, with its time
    // there: what holds the window up, measured where it happens rather than guessed.
    std::vector<MainThreadTime> main_thread_times() const;

private:
    CommandContext context() const;

    CommandRegistry m_registry;
    platform::DesktopShell& m_app;
    Runtime& m_runtime;
    mutable std::mutex m_state_mutex;
    std::shared_ptr<AppState> m_state;
    mutable std::mutex m_times_mutex;
    std::vector<MainThreadTime> m_times = std::vector<MainThreadTime>(k_command_count);
};

}  // namespace ombri
