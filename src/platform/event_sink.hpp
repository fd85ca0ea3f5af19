// Where back-end events (`<area>://<name>` with a JSON payload) go: the window's page, or the
// headless driver's output. Any thread may emit.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace ombri::platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const json::Json& payload) = 0;
};

}  // namespace ombri::platform
