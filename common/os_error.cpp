#include "common/os_error.hpp"

#include <cstring>

namespace ombri {

std::string os_error_message(int error_number)
{
    // The GNU strerror_r: returns either the buffer or a static text, never shared state.
    char buffer[256];
    return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number)
{
    return os_error_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace ombri
