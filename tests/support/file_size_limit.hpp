// Real files that stop growing at `bytes`: the write that crosses the limit fails with EFBIG
// (SIGXFSZ is ignored), even for root, which read-only directories would not stop. The earlier
// limit comes back when it dies.
#pragma once

#include <csignal>

#include <sys/resource.h>

namespace ombri::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
};

}  // namespace ombri::test
