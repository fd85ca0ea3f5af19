// The settings table: one text row per key, typed getters with their defaults, and the record
// of the ten user settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "storage/database.hpp"

namespace ombri {

struct DefaultSetting {
    std::string_view key;
    std::string_view value;
};

// The ten user settings with the text stored for a missing row, in the order get_settings
// writes the missing ones.
inline constexpr std::array<DefaultSetting, 10> k_default_settings = {{
    {"acme_directory", "staging"},
    {"contact_email", ""},
    {"auto_renew", "true"},
    {"run_at_login", "true"},
    {"http01_port", "80"},
    {"default_provider_id", ""},
    {"cert_key_type", "rsa"},
    {"notify_expiring", "true"},
    {"notify_renew_success", "true"},
    {"notify_renew_failed", "true"},
}};

// All of these take a connection whose lock the caller already holds.
DbResult<std::optional<std::string>> get_setting_value(Database& db, std::string_view key);
DbResult<void> put_setting_value(Database& db, std::string_view key, std::string_view value);

// The typed getters never fail: a missing row, an unreadable value or a database error gives
// the default.
std::string get_setting_or(Database& db, std::string_view key, std::string_view fallback);
std::int64_t get_setting_i64(Database& db, std::string_view key, std::int64_t fallback);
bool get_setting_bool(Database& db, std::string_view key, bool fallback);
// The boolean rule, the one reading of a stored switch wherever it is read: exactly "true" or
// "false", every other text the fallback.
bool setting_flag(std::string_view text, bool fallback);

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_setting_integer(std::string_view text);

// A key that nothing reads (the password of cert.pfx, which is fixed): set_setting takes any value
// of it and stores none, an import leaves it out, and a row an earlier release stored stays unread.
bool is_ignored_setting(std::string_view key);

// The rules every stored value of a key is held to (the ACME directory, the key type, the HTTP
// port, the contact address): the message of the refusal, or none when the value may be stored.
// Keys without a rule take any value.
std::optional<std::string_view> setting_refusal(std::string_view key, std::string_view value);

// The contact address rule, the same for the settings and for a new application: blank (no
// address), or after trimming blanks a name, "@", and a host with a dot between two non-empty
// parts, none of them holding a blank or a second "@". The front end's wizard and settings page
// check the same before sending.
bool is_contact_email(std::string_view value);
inline constexpr std::string_view k_contact_email_refusal = "邮箱格式不正确";

// The text stored for a missing row of one of the ten user settings; none for any other key.
std::optional<std::string_view> default_setting_value(std::string_view key);

struct Settings {
    std::string acme_directory = "staging";
    std::string contact_email;
    bool auto_renew = true;
    bool run_at_login = true;
    std::int64_t http01_port = 80;
    std::optional<std::int64_t> default_provider_id;
    std::string cert_key_type = "rsa";
    bool notify_expiring = true;
    bool notify_renew_success = true;
    bool notify_renew_failed = true;
};

// The record from its rows, by the reading rules of each field.
Settings read_settings(Database& db);
// The ten rows (key, text) in field order, as set_settings writes them.
std::vector<std::pair<std::string_view, std::string>> settings_rows(const Settings& settings);

json::Json to_json(const Settings& settings);
// Object form (any order, unknown members ignored, `default_provider_id` may be missing or
// null) or the array form of exactly ten values in field order. Errors are the reader's text.
Expected<Settings, std::string> settings_from_json(const json::Json& value);

}  // namespace ombri
