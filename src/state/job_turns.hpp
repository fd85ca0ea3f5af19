// The turns of the renewal jobs that a renewal check starts: at most a bounded number of them run
// at once, and the others wait in the order they were started, registered and pending, without a
// thread of their own. An authority limits the requests a second and the orders in flight of one
// account; a burst of every due certificate at once would be refused or cooled down. Jobs that
// the user starts do not take turns.
#pragma once

#include "layer/domain.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ombri {

// The most renewal jobs of the checks that run at once.
inline constexpr std::size_t k_max_running_renewals = 4;

class JobTurns {
public:
    using Step = std::function<void()>;

    explicit JobTurns(std::size_t bound = k_max_running_renewals);
    JobTurns(const JobTurns&) = delete;
    JobTurns& operator=(const JobTurns&) = delete;

    // Calls `start` now when fewer than the bound run, else when the turn of the job comes. The
    // job ends its turn with finished(). `drop` ends a job that waits without starting it: a
    // cancel (withdraw) or the end of the program (close); after close() it is called at once.
    // Neither is called under the turns' lock.
    void take_turn(std::string job_id, Step start, Step drop);
    // A job that was started has ended: the next waiting one starts.
    void finished();
    // Ends the job `job_id` by its drop when it waits. False when it waits no longer (it runs,
    // or it is unknown).
    bool withdraw(const std::string& job_id);
    // Ends every waiting job by its drop, and every later one at once.
    void close();

    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        std::string job_id;
        Step start;
        Step drop;
    };

    const std::size_t m_bound;
    mutable std::mutex m_mutex;
    std::deque<Waiting> m_waiting;
    std::size_t m_running = 0;
    bool m_closed = false;
};

}  // namespace ombri
