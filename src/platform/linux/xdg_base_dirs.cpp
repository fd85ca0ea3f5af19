// The XDG base directories, read from the environment as the base-directory rules say.
#include <cstdlib>
#include <string_view>

#include "platform/user_folders.hpp"

namespace ombri::platform {

namespace {

// Only a set value that begins with '/' counts; an unset or relative value such as "tmp/conf"
// gives none.
std::optional<std::filesystem::path> absolute_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The variable wins when it is absolute; otherwise the HOME fallback applies, e.g. a relative
// XDG_CONFIG_HOME with HOME=/home/u gives /home/u/.config.
std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view under_home)
{
    if (auto set = absolute_variable(variable))
        return set;
    if (auto home = absolute_variable("HOME"))
        return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir()
{
    return base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_data_dir()
{
    return base_dir("XDG_DATA_HOME", ".local/share");
}

}  // namespace ombri::platform
