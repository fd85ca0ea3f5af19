// The main thread serves the window, the tray and the page's calls; it never waits on the
// network, on the disk's slow steps or on another job: while it does, the picture, the tray and
// every reply stand still. There is one main thread, named by a MainThreadClaim: the desktop
// shell's for the life of the shell, and the dispatcher's while it runs a command body there
// (in the program the same thread; a test that drives the dispatcher or stands in for the shell
// names its own). The waiting primitives themselves ask (common/waits.hpp, the HTTP client, the
// DNS queries, the Secret Service's calls, the pool's block_on): in a build with the tests one
// called on the main thread ends the program at once, naming the wait; elsewhere the question
// costs an atomic read.
#pragma once

#include "layer/foundation.hpp"

#include <chrono>
#include <string_view>
#include <thread>

namespace ombri {

// Names the calling thread as the main thread for the life of the object; the thread named
// before comes back when it ends.
class MainThreadClaim {
public:
    MainThreadClaim();
    ~MainThreadClaim();
    MainThreadClaim(const MainThreadClaim&) = delete;
    MainThreadClaim& operator=(const MainThreadClaim&) = delete;

private:
    std::thread::id m_previous;
};

// Whether the calling thread is the main thread.
bool on_main_thread();

// Whether a wait on the main thread ends the program (the builds with the tests).
bool main_thread_waits_fail();

// Called first by a call that can wait on the network, the disk or another job; `call` names
// it.
void expect_off_main_thread(std::string_view call);

// A lock that the main thread takes too (the database's, the job registry's) is held by others
// for short steps only: the main thread waiting longer than this for it waits on another job.
inline constexpr std::chrono::milliseconds k_main_thread_lock_bound{2000};

// Ends the program in the builds with the tests: the main thread waited for `call`.
void main_thread_waited(std::string_view call);

}  // namespace ombri
