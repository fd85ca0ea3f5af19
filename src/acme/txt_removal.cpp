/*
 * Keeps a count of background TXT removals under a mutex and condition, and one atomic quit bound
 * that caps every removal's time. The count is raised before a removal is handed to a thread and
 * lowered after it returns, so wait_for_background_txt_removals returns only once it is back to
 * zero. remove_created_txt_records checks lateness before each record and through an abort scope
 * on its requests, then logs the names it never reached.
 */
#include "acme/txt_removal.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/http_client.hpp"
#include "logs/logger.hpp"
#include "runtime/runtime.hpp"
#include "common/waits.hpp"

namespace ombri {
namespace {

// The background removals still running, which quitting waits for.
struct RunningRemovals {
    std::mutex mutex;
    Condition ended;
    std::size_t count = 0;
};

RunningRemovals& running_removals()
{
    // A function-local static, built on first use.
    static RunningRemovals removals;
    return removals;
}

// The quit's bound in nanoseconds of the steady clock; 0 until the quit.
std::atomic<std::int64_t> g_quit_bound{0};

void removal_ended()
{
    RunningRemovals& removals = running_removals();
    {
        std::lock_guard lock(removals.mutex);
        --removals.count;
    }
    removals.ended.notify_all();
}

}  // namespace

void bound_txt_removals_for_quit()
{
    const auto bound = std::chrono::steady_clock::now() + k_txt_cleanup_limit;
    std::int64_t unset = 0;
    // Succeeds only while the bound is still 0, so a second quit leaves the first bound in place.
    g_quit_bound.compare_exchange_strong(
        unset, std::chrono::duration_cast<std::chrono::nanoseconds>(bound.time_since_epoch()).count());
}

bool txt_removal_late(std::chrono::steady_clock::time_point started, std::chrono::milliseconds limit)
{
    const auto now = std::chrono::steady_clock::now();
    if (now > started + limit)
        return true;
    const std::int64_t bound = g_quit_bound.load();
    // With no quit the bound is 0 and only `limit` counts; otherwise a removal started 30 s after
    // the quit, with a 60 s limit, stops at the quit's bound (quit plus 60 s), not at quit plus 90
    // s.
    return bound != 0 && now.time_since_epoch() > std::chrono::nanoseconds(bound);
}

void run_txt_removal_in_background(std::function<void()> removal)
{
    {
        RunningRemovals& removals = running_removals();
        std::lock_guard lock(removals.mutex);
        // Counted before the task exists, so a wait begun right after this call already sees it.
        ++removals.count;
    }
    auto task = [removal = std::move(removal)] {
        removal();
        removal_ended();
    };
    // When no thread can be had the task runs here, so the count still drops.
    if (!Runtime::process().spawn_blocking(task))
        task();
}

void remove_created_txt_records(DnsProvider* provider, const std::vector<CreatedTxtRecord>& records,
                                std::chrono::milliseconds limit)
{
    if (!provider || records.empty())
        return;
    Runtime& runtime = Runtime::process();
    const auto started = std::chrono::steady_clock::now();
    auto late = [started, limit] { return txt_removal_late(started, limit); };
    // The provider's requests run on pool threads, which the waiting thread's scope reaches.
    http::AbortScope abort(late);
    std::vector<std::string> left;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (late()) {
            // Once late, every remaining record is listed as left, with no request for it.
            for (; i < records.size(); ++i)
                left.push_back(records[i].record_name);
            break;
        }
        // One record per call, so lateness is checked between records.
        for (auto& name : cleanup_txt_records(provider, runtime, {records[i]}))
            left.push_back(std::move(name));
    }
    if (!left.empty())
        log_warn("TXT clean-up ended after at most {} ms with {} record(s) left: {}", limit.count(), left.size(),
                 fmt::join(left, ", "));
}

void remove_txt_records_in_background(std::string owner, std::shared_ptr<DnsProvider> provider,
                                      std::vector<CreatedTxtRecord> records, std::chrono::milliseconds limit)
{
    if (!provider || records.empty())
        return;
    log_info("TXT clean-up of {}: {} record(s) are removed in the background (at most {} ms)", owner,
             records.size(), limit.count());
    // The task is a copyable function; the records travel in a box.
    auto boxed = std::make_shared<std::vector<CreatedTxtRecord>>(std::move(records));
    // The captured shared pointer keeps the provider alive until the task ends.
    run_txt_removal_in_background([owner, provider, boxed, limit] {
        remove_created_txt_records(provider.get(), *boxed, limit);
        log_info("TXT clean-up of {}: the background removal has ended", owner);
    });
}

void wait_for_background_txt_removals()
{
    RunningRemovals& removals = running_removals();
    std::unique_lock lock(removals.mutex);
    if (removals.count > 0)
        log_info("quit: waiting for {} TXT clean-up(s) under way", removals.count);
    // The predicate covers spurious wakeups and returns at once when nothing is running.
    removals.ended.wait(lock, [&] { return removals.count == 0; });
}

}  // namespace ombri
