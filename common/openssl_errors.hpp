#pragma once

#include "layer/foundation.hpp"

#include <string>
#include <string_view>

namespace ombri {

// Every queued OpenSSL error of this thread, oldest first and joined with "; ", so that no cause
// is lost and the next operation starts with an empty queue. `when_empty` stands in when the
// library queued nothing.
std::string drain_openssl_errors(std::string_view when_empty = {});

}  // namespace ombri
