#include "lib/dispatcher.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace ombri {
namespace {

// Enough for the reader's reason and a short quote of where it stopped.
constexpr std::size_t k_max_unreadable_reason_bytes = 512;

}  // namespace

std::string command_not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

Result<void> check_request_size(std::size_t size)
{
    if (size <= k_max_request_size)
        return {};
    return unexpected(BackendError(ErrorCode::Internal, "请求内容过大，已拒绝")
                          .with_detail(fmt::format("{} bytes, at most {}", size, k_max_request_size)));
}

std::optional<std::int64_t> request_id_of(std::string_view text)
{
    constexpr std::string_view head = R"({"id":)";
    if (!text.starts_with(head))
        return std::nullopt;
    text.remove_prefix(head.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || (*end != ',' && *end != '}'))
        return std::nullopt;
    return id;
}

Result<json::Json> read_request(std::string_view text)
{
    if (auto fits = check_request_size(text.size()); !fits)
        return unexpected(std::move(fits).error());
    const auto unreadable = [](std::string_view reason) {
        // The reader's reason quotes what it last read, which may be most of the request.
        return unexpected(BackendError(ErrorCode::Internal, "请求内容无法解析，已拒绝")
                              .with_detail(utf8::excerpt_within(reason, k_max_unreadable_reason_bytes)));
    };
    auto parsed = json::parse(text);
    if (!parsed)
        return unreadable(parsed.error());
    if (!parsed->is_object())
        return unreadable("not a JSON object");
    return std::move(*parsed);
}

std::optional<Answer> CommandRegistry::check_state(const CommandSpec& spec, const CommandContext& context)
{
    bool needs_state = spec.needs == Needs::State || spec.needs == Needs::StateAndApp;
    if (!needs_state || context.state)
        return std::nullopt;
    return Answer{platform::CommandReply::Outcome::Rejected,
                  json::Json(fmt::format("state not managed for field `state` on command `{}`: the application "
                                         "state is not registered",
                                         spec.name))};
}

Dispatcher::Dispatcher(CommandRegistry registry, platform::DesktopShell& app, Runtime& runtime)
    : m_registry(std::move(registry)), m_app(app), m_runtime(runtime)
{
}

void Dispatcher::set_state(std::shared_ptr<AppState> state)
{
    std::lock_guard lock(m_state_mutex);
    m_state = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::state() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

CommandContext Dispatcher::context() const
{
    return CommandContext{state(), &m_app, &m_runtime};
}

bool Dispatcher::dispatch_command(platform::CommandCall&& call)
{
    const CommandSpec* spec = find_command(call.name);
    if (!spec || !m_registry.has(spec->id))
        return false;
    const CommandRegistry::Handler& handler = m_registry.handler(spec->id);
    if (spec->runs == Runs::Main) {
        Answer answer = handler(context(), call.payload);
        if (answer.outcome == platform::CommandReply::Outcome::Resolved)
            call.reply.resolve(answer.value);
        else
            call.reply.reject(answer.value);
        return true;
    }
    // The whole call moves into the task, which answers it when the body ends; the reply
    // answers by itself should the task be dropped unrun.
    auto moved = std::make_shared<platform::CommandCall>(std::move(call));
    m_runtime.spawn([moved, handler, context = context()] {
        Answer answer = handler(context, moved->payload);
        if (answer.outcome == platform::CommandReply::Outcome::Resolved)
            moved->reply.resolve(answer.value);
        else
            moved->reply.reject(answer.value);
    });
    return true;
}

}  // namespace ombri
