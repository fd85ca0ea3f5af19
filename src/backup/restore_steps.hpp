// The points inside a restore at which a test or the headless driver can make it fail or end the
// process, and the one way the restore reaches them.
#pragma once

#include "layer/domain.hpp"

#include <functional>

#include "error/backend_error.hpp"

namespace ombri {

// Points inside a restore at which a test can make it fail, to see that nothing changes, or
// end the process, to see that the next start finishes or puts back what it left.
enum class RestoreStep {
    safety_copied,      // the safety copy made; nothing live changed yet
    files_staged,       // every new file written beside its target, under a name of its own
    database_replaced,  // the tables replaced inside the still open transaction
    secrets_written,    // after the secrets, all written in one change of the vault
    file_moved,         // after each file moved over its target, or taken away
    committed,          // after the commit; a failure given here is ignored, the import counts
};
using RestoreFault = std::function<Result<void>(RestoreStep)>;

// The hook every later restore of the process runs when its caller gives no fault (the headless
// driver's way of ending itself at a named step); gives the one it replaces.
RestoreFault set_restore_step_hook(RestoreFault hook);

// The step reached: the caller's fault when it gives one, else the process's hook.
Result<void> reach_restore_step(const RestoreFault& fault, RestoreStep step);

}  // namespace ombri
