// Checks on the process log that the code under test writes to.
#pragma once

#include <string>

namespace ombri::test {

// True when the process log holds a line with exactly this message.
bool logged(const std::string& message);

}  // namespace ombri::test
