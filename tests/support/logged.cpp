/*
 * Searches the logger's retained entries for an exactly matching message.
 */
#include "support/logged.hpp"

#include "logs/logger.hpp"

namespace ombri::test {

bool logged(const std::string& message)
{
    for (const auto& entry : get_logs(Logger::k_capacity))
        if (entry.msg == message)
            return true;
    return false;
}

}  // namespace ombri::test
