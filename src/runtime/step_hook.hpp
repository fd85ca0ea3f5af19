// A process-wide hook at the named steps of a state change: the moments where a test holds the
// change, makes it fail or ends the process to see what the next start makes of it. The product
// sets none; an unset hook does nothing. Header-only.
#pragma once

#include "layer/foundation.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ombri {

// `Outcome` is what a step takes from the hook (void, or a Result for a hook that can make the
// step fail; an unset hook gives a default-made one, which lets the step go on).
template <typename Step, typename Outcome = void>
class StepHook {
public:
    using Function = std::function<Outcome(Step)>;

    // Returns (a copy of) the hook it replaces; a call of the old hook still running goes on
    // with the old one, which lives until that call has returned.
    Function set(Function hook)
    {
        auto next = hook ? std::make_shared<Function>(std::move(hook)) : nullptr;
        {
            std::lock_guard lock(m_mutex);
            std::swap(m_hook, next);
        }
        return next ? *next : Function();
    }

    // Runs the hook outside the lock, so that it may block or set another hook; the hook's own
    // state lives as long as any call of it, and is shared by every thread that reaches a step.
    Outcome reach(Step step) const
    {
        std::shared_ptr<Function> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = m_hook;
        }
        if (!hook)
            return Outcome();
        return (*hook)(step);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Function> m_hook;
};

}  // namespace ombri
