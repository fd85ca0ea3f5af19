// Desktop notifications: a title and a body shown by the desktop's notification service. The
// desktop shell installs its own at start-up; until then (and in the headless driver, unless it
// installs one) showing fails and callers ignore the failure.
#pragma once

#include "layer/foundation.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace ombri::platform {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Any thread may call it. The error is the service's own text.
    virtual Expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

// Replaces the notifier; null puts back the one that always fails. The pointer that
// installed_notifier() returns is never null and keeps its notifier alive across a later
// installation.
void install_notifier(std::shared_ptr<Notifier> notifier);
std::shared_ptr<Notifier> installed_notifier();

}  // namespace ombri::platform
