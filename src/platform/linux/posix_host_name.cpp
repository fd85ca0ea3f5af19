#include "platform/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

namespace ombri::platform {

std::string host_name()
{
    // A host name is at most 64 bytes on Linux; the buffer leaves room for the terminator
    // that gethostname may leave off when it cuts a longer one short.
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return {};
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

}  // namespace ombri::platform
