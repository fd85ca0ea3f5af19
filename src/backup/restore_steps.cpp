/*
 * Routes each restore step to a caller-given fault or to the process-wide hook.
 */
#include "backup/restore_steps.hpp"

#include <utility>

#include "runtime/step_hook.hpp"

namespace ombri {

namespace {

StepHook<RestoreStep, Result<void>> g_step_hook;

}  // namespace

RestoreFault set_restore_step_hook(RestoreFault hook)
{
    return g_step_hook.set(std::move(hook));
}

Result<void> reach_restore_step(const RestoreFault& fault, RestoreStep step)
{
    // A given fault wins; the process hook is then skipped.
    if (fault)
        return fault(step);
    return g_step_hook.reach(step);
}

}  // namespace ombri
