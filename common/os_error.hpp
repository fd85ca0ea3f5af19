// Texts of operating-system error numbers (errno values), safe from any thread and from a
// process that has run out of descriptors.
#pragma once

#include "layer/foundation.hpp"

#include <string>

namespace ombri {

// The system's description alone, e.g. "No such file or directory".
std::string os_error_message(int error_number);

// The description with its number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

} // namespace ombri
