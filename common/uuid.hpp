#pragma once

#include "layer/foundation.hpp"

#include <string>

namespace ombri {

// A random (version 4) UUID in its lower-case hyphenated form.
std::string uuid_v4();

}  // namespace ombri
