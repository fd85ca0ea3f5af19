#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ombri::test {

// The lowest port every user may bind on this kernel (1024 when it cannot be read).
int unprivileged_port_start();

// Runs `body` in a forked child that, when the test runs as root, first gives up root for the
// nobody user (65534), and returns the text the body produced. Empty when the child could not
// drop its rights or report back. The test process keeps its own rights.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

}  // namespace ombri::test
