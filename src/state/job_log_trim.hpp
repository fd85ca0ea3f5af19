// The job log's trim, off the thread that asks for it: the ended jobs' rows beyond the kept
// bound go in steps of trim_job_logs, each under its own hold of the database lock, on a worker
// of the run time. A log that an earlier release never trimmed (a million rows) then costs the
// window nothing, and a job's start writes its row without waiting for the trim.
#pragma once

#include "layer/domain.hpp"

#include <atomic>
#include <memory>

#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace ombri {

// Asks for a trim of the job log of `db`. `requests` belongs to the log (AppState keeps one):
// while a trim runs, a further request makes it look once more when it is done instead of
// starting a second one. Returns at once.
void trim_job_log_later(Runtime& runtime, std::shared_ptr<SharedDatabase> db,
                        std::shared_ptr<std::atomic<int>> requests);
// The same for the state's log.
void trim_job_log_later(Runtime& runtime, AppState& state);

}  // namespace ombri
