#include "common/main_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace ombri {
namespace {

thread_local int t_main_marks = 0;

}  // namespace

MainThreadMark::MainThreadMark()
{
    ++t_main_marks;
}

MainThreadMark::~MainThreadMark()
{
    --t_main_marks;
}

bool on_main_thread()
{
    return t_main_marks > 0;
}

bool main_thread_waits_fail()
{
#if defined(OMBRI_MAIN_THREAD_CHECK)
    return true;
#else
    return false;
#endif
}

void expect_off_main_thread(std::string_view call)
{
    if (!main_thread_waits_fail() || !on_main_thread())
        return;
    std::fprintf(stderr, "ombri: %.*s was called on the main thread, which must never wait on the network or on "
                         "another job\n",
                 static_cast<int>(call.size()), call.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace ombri
