#include "state/job_log_trim.hpp"

#include "logs/logger.hpp"
#include "storage/logs.hpp"

namespace ombri {
namespace {

// False once the log is within its bound (or cannot be trimmed now; the next request tries
// again).
bool trim_one_step(SharedDatabase& db)
{
    auto db_lock = db.lock();
    auto trimmed = trim_job_logs(*db_lock);
    if (!trimmed) {
        log_warn("job log: trim failed: {}", trimmed.error().text());
        return false;
    }
    return *trimmed >= k_job_log_trim_step;
}

}  // namespace

void trim_job_log_later(Runtime& runtime, std::shared_ptr<SharedDatabase> db, std::shared_ptr<std::atomic<int>> requests)
{
    if (requests->fetch_add(1) != 0)
        return;
    runtime.spawn([db = std::move(db), requests = std::move(requests)] {
        int seen = requests->load();
        for (;;) {
            while (trim_one_step(*db)) {
            }
            // The requests that came while this trim ran are answered by one more look.
            if (requests->compare_exchange_strong(seen, 0))
                return;
        }
    });
}

void trim_job_log_later(Runtime& runtime, AppState& state)
{
    trim_job_log_later(runtime, state.db(), state.job_log_trims());
}

}  // namespace ombri
