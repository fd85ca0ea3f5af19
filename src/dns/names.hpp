// Text rules shared by the DNS provider clients: the zone a record lives in, a record name
// relative to its zone, and the percent-encoding of provider requests.
#pragma once

#include "layer/domain.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace ombri {

// The registrable domain of the name by the Public Suffix List, in lower case; trailing dots
// are ignored. A name that is itself a public suffix (or has no label in front of one) falls
// back to its last two labels, a one-label name to itself.
std::string zone_for_name(std::string_view name);

// The part of the name in front of the zone, without trailing dots; "" for the zone itself.
// The name must end with the zone at a label boundary, letters compared without regard to ASCII
// case; any other name lies outside the zone and gives nullopt, since a record made for it
// would land at the zone's apex. The zone is used as given.
std::optional<std::string> relative_record_name(std::string_view name, std::string_view zone);

// The name without any of its trailing dots.
std::string_view without_trailing_dots(std::string_view name);

// RFC 3986 unreserved bytes stay, every other byte of the UTF-8 form becomes %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace ombri
