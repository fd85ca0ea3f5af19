// The main thread, which serves the window, the tray and the page's calls, never waits on the
// network or on another job: while it does, the picture, the tray and every reply stand still.
// The dispatcher marks the thread while it runs a command body there; each call that can wait
// that long (an HTTP request, a DNS query, a provider's operation, a wait for pool work or for a
// record another removal holds) asks first. In a build with the tests such a call on the main
// thread ends the program at once, naming the call; elsewhere the question costs a thread-local
// read.
#pragma once

#include <string_view>

namespace ombri {

// Marks the calling thread as the main thread for the life of the object (nested marks count).
class MainThreadMark {
public:
    MainThreadMark();
    ~MainThreadMark();
    MainThreadMark(const MainThreadMark&) = delete;
    MainThreadMark& operator=(const MainThreadMark&) = delete;
};

// Whether the calling thread is marked.
bool on_main_thread();

// Whether a call on the main thread ends the program (the builds with the tests).
bool main_thread_waits_fail();

// Called first by a call that can wait on the network or on another job; `call` names it.
void expect_off_main_thread(std::string_view call);

}  // namespace ombri
