// The client's log records: debug and trace only, under the targets quillet::req,
// quillet::trans, quillet::util and quillet::dir. Nothing is written unless the application
// installs a sink.
#pragma once

#include "layer/domain.hpp"

#include <functional>
#include <string_view>

namespace quillet {

enum class LogLevel { Debug, Trace };

using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty function removes it. The sink may be called from any job thread.
void set_log_sink(LogSink sink);

}  // namespace quillet
