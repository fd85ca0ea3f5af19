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
#include <vector>

namespace ombri {

// The most renewal jobs of the checks that run at once.
inline constexpr std::size_t k_max_running_renewals = 4;

class JobTurns {
public:
    using Step = std::function<void()>;

    explicit JobTurns(std::size_t bound = k_max_running_renewals);
    JobTurns(const JobTurns&) = delete;
    JobTurns& operator=(const JobTurns&) = delete;

    // Calls `start` now when fewer than the bound run (and none waits before it), else when the
    // turn of the job comes. The job ends its turn with finished(). `drop` ends a job that waits
    // without starting it: a cancel (withdraw), the end of the program (close) and the other
    // withdrawals below; after close() it is called at once. Neither is called under the turns'
    // lock.
    void take_turn(std::string job_id, Step start, Step drop);
    // A job that was started has ended: the next waiting ones start while fewer than the bound run.
    void finished();
    // Ends the job `job_id` by its drop when it waits. False when it waits no longer (it runs,
    // or it is unknown).
    bool withdraw(const std::string& job_id);
    // Starts the waiting job `job_id` at once, out of its turn (the user asked for it). False
    // when it does not wait, or while the turns are paused.
    bool start_now(const std::string& job_id);
    // Ends every waiting job by its drop; later ones wait as before. Gives how many it ended.
    std::size_t withdraw_all();
    // Ends every waiting job by its drop, and every later one at once.
    void close();
    // While paused (as often as paused, until resumed as often) no waiting job starts, neither
    // in its turn nor out of it: what must see the running jobs settle (an import) reads them
    // meanwhile.
    void pause();
    void resume();

    std::size_t running() const;
    std::size_t waiting() const;
    // The waiting jobs' ids in the order of their turns.
    std::vector<std::string> waiting_ids() const;

private:
    struct Waiting {
        std::string job_id;
        Step start;
        Step drop;
    };

    // The starts of the waiting jobs whose turn has come, counted as running; run them with
    // run() once the lock is released.
    std::vector<Step> take_due_starts_locked();
    static void run(const std::vector<Step>& steps);
    std::deque<Waiting>::iterator find_locked(const std::string& job_id);

    const std::size_t m_bound;
    mutable std::mutex m_mutex;
    std::deque<Waiting> m_waiting;
    std::size_t m_running = 0;
    std::size_t m_paused = 0;
    bool m_closed = false;
};

}  // namespace ombri
