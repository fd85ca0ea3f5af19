// An environment variable (a client's API base URL, a resolver list) set for the life of the object.
#pragma once

#include <optional>
#include <string>

namespace ombri::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    // Puts back the value the variable had before, or unsets it when it had none.
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

}  // namespace ombri::test
