// Text rules shared by the DNS provider clients: the zone a record lives in, a record name
// relative to its zone, and the percent-encoding of provider requests.
#pragma once

#include <string>
#include <string_view>

namespace ombri {

// The registrable domain of the name by the Public Suffix List, in lower case; trailing dots
// are ignored. A name that is itself a public suffix (or has no label in front of one) falls
// back to its last two labels, a one-label name to itself.
std::string zone_for_name(std::string_view name);

// The part of the name in front of the zone, without trailing dots: "" for the zone itself,
// "@" for a name that does not end with the zone. The comparison is byte for byte on purpose:
// both texts come from `zone_for_name` callers that already hold the normalised form.
std::string relative_record_name(std::string_view name, std::string_view zone);

// RFC 3986 unreserved bytes stay, every other byte of the UTF-8 form becomes %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace ombri
