#include "acme/txt_removal.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/http_client.hpp"
#include "logs/logger.hpp"
#include "runtime/runtime.hpp"

namespace ombri {
namespace {

// The background removals still running, which quitting waits for.
struct RunningRemovals {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t count = 0;
};

RunningRemovals& running_removals()
{
    static RunningRemovals removals;
    return removals;
}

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

void remove_created_txt_records(DnsProvider* provider, const std::vector<CreatedTxtRecord>& records,
                                std::chrono::milliseconds limit)
{
    if (!provider || records.empty())
        return;
    Runtime& runtime = Runtime::process();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto late = [deadline] { return std::chrono::steady_clock::now() > deadline; };
    // The provider's requests run on pool threads, which the waiting thread's scope reaches.
    http::AbortScope abort(late);
    std::vector<std::string> left;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (late()) {
            for (; i < records.size(); ++i)
                left.push_back(records[i].record_name);
            break;
        }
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
    {
        RunningRemovals& removals = running_removals();
        std::lock_guard lock(removals.mutex);
        ++removals.count;
    }
    // The task is a copyable function; the records travel in a box.
    auto boxed = std::make_shared<std::vector<CreatedTxtRecord>>(std::move(records));
    auto task = [owner, provider, boxed, limit] {
        remove_created_txt_records(provider.get(), *boxed, limit);
        log_info("TXT clean-up of {}: the background removal has ended", owner);
        removal_ended();
    };
    if (!Runtime::process().spawn_blocking(task))
        task();
}

void wait_for_background_txt_removals()
{
    RunningRemovals& removals = running_removals();
    std::unique_lock lock(removals.mutex);
    if (removals.count > 0)
        log_info("quit: waiting for {} TXT clean-up(s) of canceled jobs", removals.count);
    removals.ended.wait(lock, [&] { return removals.count == 0; });
}

}  // namespace ombri
