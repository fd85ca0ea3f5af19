// The OS login entry that starts the program for the current user with "--autostart".
#pragma once

#include "layer/foundation.hpp"

#include <memory>
#include <string>

#include "common/expected.hpp"

namespace ombri::platform {

class Autostart {
public:
    virtual ~Autostart() = default;

    // Creates or refreshes the entry. Errors are the platform's own text.
    virtual Expected<void, std::string> enable() = 0;
    // Removes the entry; an entry that is not there is no error.
    virtual Expected<void, std::string> disable() = 0;
};

// On Linux an XDG autostart entry in $XDG_CONFIG_HOME/autostart (~/.config when unset) that
// starts this executable.
std::shared_ptr<Autostart> default_autostart();

}  // namespace ombri::platform
