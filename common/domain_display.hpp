// The form of a domain name that a person reads.
#pragma once

#include "layer/foundation.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombri {

// The form of a stored (normalised) name that a person reads: every "xn--" label in its Unicode
// form ("xn--czrs0t.walk.test" is "商店.walk.test"), "*." and ASCII labels kept. A label that is
// no valid IDNA label stays as it is. Servers, files and lookups keep the stored form.
std::string display_domain(std::string_view name);
// The display form where it differs from the stored one, for records that leave out what would
// repeat a member beside it.
std::optional<std::string> other_display_domain(std::string_view name);

}  // namespace ombri
