// The OS clipboard, written as plain text. The implementation belongs to the desktop shell,
// which installs it once its toolkit is up; until then writing fails.
#pragma once

#include "layer/foundation.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace ombri::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The error is the toolkit's own text.
    virtual Expected<void, std::string> set_text(std::string_view text) = 0;
};

// Replaces the clipboard the commands use; null puts back the one that always fails. The pointer
// that installed_clipboard() returns is never null and keeps its clipboard alive across a later
// installation.
void install_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> installed_clipboard();

}  // namespace ombri::platform
