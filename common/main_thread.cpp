/*
 * Records in one process-wide atomic the thread named by the innermost live MainThreadClaim, and a
 * claim puts the earlier one back when it ends, so claims must end in reverse order; the checks
 * compare the caller with it and abort only in builds defining OMBRI_MAIN_THREAD_CHECK.
 */
#include "common/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ombri {
namespace {

// A default-constructed id names no thread, so until a claim exists no thread counts as the main
// thread.
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

MainThreadClaim::MainThreadClaim() : m_previous(g_main_thread.exchange(std::this_thread::get_id())) {}

MainThreadClaim::~MainThreadClaim()
{
    g_main_thread.store(m_previous);
}

bool on_main_thread()
{
    return g_main_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool main_thread_waits_fail()
{
#if defined(OMBRI_MAIN_THREAD_CHECK)
    return true;
#else
    return false;
#endif
}

void main_thread_waited(std::string_view call)
{
    if (!main_thread_waits_fail())
        return;
    std::fprintf(stderr, "ombri: %.*s was called on the main thread, which must never wait on the network, the "
                         "disk or another job\n",
                 static_cast<int>(call.size()), call.data());
    std::fflush(stderr);
    std::abort();
}

void expect_off_main_thread(std::string_view call)
{
    if (main_thread_waits_fail() && on_main_thread())
        main_thread_waited(call);
}

}  // namespace ombri
