#include "lib/dispatcher.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/main_thread.hpp"

namespace ombri {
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
        // A body here holds the window, the tray and every other reply while it runs: one that
        // would wait on the network, the disk or a job is a fault (common/main_thread.hpp). In
        // the program this is the shell's thread already; a test driving the dispatcher is
        // held to the same.
        const MainThreadClaim main_thread;
        const auto started = std::chrono::steady_clock::now();
        Answer answer = handler(context(), call.payload);
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        {
            std::lock_guard lock(m_times_mutex);
            MainThreadTime& time = m_times[static_cast<std::size_t>(spec->id)];
            time.name = spec->name;
            ++time.runs;
            time.total += took;
            time.slowest = std::max(time.slowest, took);
        }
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

std::vector<MainThreadTime> Dispatcher::main_thread_times() const
{
    std::lock_guard lock(m_times_mutex);
    std::vector<MainThreadTime> ran;
    for (const MainThreadTime& time : m_times)
        if (time.runs > 0)
            ran.push_back(time);
    return ran;
}

}  // namespace ombri
