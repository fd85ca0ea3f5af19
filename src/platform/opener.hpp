// Opening a path or a web address with the OS's default handler: a web address in the browser,
// a folder in the file manager, a file with its associated program.
#pragma once

#include "layer/foundation.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace ombri::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Text with a URI scheme is opened as that URI, anything else as a local path. Nothing goes
    // through a shell. The error is the platform's own text.
    virtual Expected<void, std::string> open(std::string_view path_or_url) = 0;
};

// The implementation for this platform (on Linux: GIO's default handlers).
std::shared_ptr<Opener> default_opener();

// The opener the commands use: the platform's unless another has been installed (null puts the
// platform's back). The returned pointer keeps its opener alive across a later installation.
void install_opener(std::shared_ptr<Opener> opener);
std::shared_ptr<Opener> installed_opener();

}  // namespace ombri::platform
