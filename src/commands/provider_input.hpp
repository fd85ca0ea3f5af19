// What the page sends to save a DNS provider (the argument `cfg` of `save_provider`).
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ombri {

// `config` holds the secret fields too; save_provider separates them.
struct ProviderInput {
    std::optional<std::int64_t> id;
    std::string kind;
    std::string label;
    json::Json config = json::Json::object();
};

}  // namespace ombri
