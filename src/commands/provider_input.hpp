// What the page sends to save a DNS provider (the argument `cfg` of `save_provider`).
#pragma once

#include "layer/application.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ombri {

// `config` holds the secret fields too; save_provider separates them.
struct ProviderInput {
    std::optional<std::int64_t> id;
    std::string kind;
    std::string label;
    json::Json config = json::Json::object();
};

// The members of the record in its declared order; `id` may be left out (a new provider).
inline constexpr std::array<std::string_view, 4> k_provider_input_members = {"id", "kind", "label", "config"};

}  // namespace ombri
