// The name by which the machine knows itself.
#pragma once

#include "layer/foundation.hpp"

#include <string>

namespace ombri::platform {

// The system's host name as the kernel holds it (not the environment, which a desktop session
// need not fill in); empty when it cannot be read.
std::string host_name();

}  // namespace ombri::platform
