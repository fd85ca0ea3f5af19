// Emitting the client's log records. The message is built only when a sink is installed.
#pragma once

#include "layer/domain.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "quillet/log.hpp"

namespace quillet::detail {

bool log_enabled();
void log_emit(LogLevel level, std::string_view target, std::string_view message);

template <class MakeMessage>
void log(LogLevel level, std::string_view target, MakeMessage&& make)
{
    if (log_enabled())
        log_emit(level, target, std::forward<MakeMessage>(make)());
}

}  // namespace quillet::detail
