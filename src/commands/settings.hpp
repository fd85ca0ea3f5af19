// The settings commands: read the ten user settings, change one key, store the whole record.
#pragma once

#include "layer/application.hpp"

#include <string>

#include "error/backend_error.hpp"
#include "platform/autostart.hpp"
#include "storage/settings.hpp"

namespace ombri {

class AppState;

// Writes the default row of every missing key first; a row that cannot be read reads as its
// default and stays as it is. Cannot fail.
Result<Settings> get_settings(AppState& state);
// Validates by key (directory, key type, port), stores the value exactly as sent and, for
// `run_at_login`, enables the login entry exactly for "true".
Result<void> set_setting(AppState& state, platform::Autostart& autostart, const std::string& key,
                         const std::string& value);
// Validates port, directory and key type in that order, writes the ten rows as one
// transaction, then brings the login entry in line with `run_at_login`.
Result<void> set_settings(AppState& state, platform::Autostart& autostart, const Settings& settings);

}  // namespace ombri
