// The settings table: one text row per key, typed getters with their defaults, and the record
// of the ten user settings.
#pragma once

#include "layer/foundation.hpp"

#include <array>
#include <cstdint>
#include <limits>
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

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
constexpr std::optional<std::int64_t> parse_setting_integer(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate toward the negative side so that the smallest 64-bit value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

// The boolean rule, the one reading of a stored switch wherever it is read: exactly "true" or
// "false", every other text the fallback.
constexpr bool setting_flag(std::string_view text, bool fallback)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return fallback;
}

// The text stored for a missing row of one of the ten user settings; none for any other key.
constexpr std::optional<std::string_view> default_setting_value(std::string_view key)
{
    for (const DefaultSetting& setting : k_default_settings) {
        if (setting.key == key)
            return setting.value;
    }
    return std::nullopt;
}

// The key of one of the ten user settings, checked against the table when the program is
// compiled, so that a read names its key and takes the default from the table, never its own.
class UserSettingKey {
public:
    consteval UserSettingKey(const char* key) : m_key(key)
    {
        if (!default_setting_value(m_key))
            throw "not one of the user settings";
    }
    constexpr std::string_view key() const { return m_key; }
    constexpr std::string_view default_text() const { return *default_setting_value(m_key); }
    constexpr bool default_flag() const { return setting_flag(default_text(), false); }
    constexpr std::int64_t default_number() const { return parse_setting_integer(default_text()).value_or(0); }

private:
    std::string_view m_key;
};

// All of these take a connection whose lock the caller already holds.
DbResult<std::optional<std::string>> get_setting_value(Database& db, std::string_view key);
DbResult<void> put_setting_value(Database& db, std::string_view key, std::string_view value);

// The typed getters never fail: a missing row, an unreadable value or a database error gives
// the default.
std::string get_setting_or(Database& db, std::string_view key, std::string_view fallback);
std::int64_t get_setting_i64(Database& db, std::string_view key, std::int64_t fallback);
bool get_setting_bool(Database& db, std::string_view key, bool fallback);
// The same for a user setting, with the default of the table.
std::string get_setting_text(Database& db, UserSettingKey key);
std::int64_t get_setting_number(Database& db, UserSettingKey key);
bool get_setting_switch(Database& db, UserSettingKey key);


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

// The record of a fresh installation holds the table's defaults (no default provider: its row is
// empty).
struct Settings {
    std::string acme_directory{UserSettingKey("acme_directory").default_text()};
    std::string contact_email{UserSettingKey("contact_email").default_text()};
    bool auto_renew = UserSettingKey("auto_renew").default_flag();
    bool run_at_login = UserSettingKey("run_at_login").default_flag();
    std::int64_t http01_port = UserSettingKey("http01_port").default_number();
    std::optional<std::int64_t> default_provider_id;
    std::string cert_key_type{UserSettingKey("cert_key_type").default_text()};
    bool notify_expiring = UserSettingKey("notify_expiring").default_flag();
    bool notify_renew_success = UserSettingKey("notify_renew_success").default_flag();
    bool notify_renew_failed = UserSettingKey("notify_renew_failed").default_flag();
};

// The ports the setting `http01_port` may hold.
inline constexpr std::int64_t k_min_http01_port = 1;
inline constexpr std::int64_t k_max_http01_port = 65535;

// The members of the record in its declared order (also that of the array form).
inline constexpr std::array<std::string_view, 10> k_settings_members = {
    "acme_directory",   "contact_email", "auto_renew",      "run_at_login",         "http01_port",
    "default_provider_id", "cert_key_type", "notify_expiring", "notify_renew_success", "notify_renew_failed"};

// The record from its rows, by the reading rules of each field.
Settings read_settings(Database& db);
// The ten rows (key, text) in field order, as set_settings writes them.
std::vector<std::pair<std::string_view, std::string>> settings_rows(const Settings& settings);

json::Json to_json(const Settings& settings);
// Object form (any order, unknown members ignored, `default_provider_id` may be missing or
// null) or the array form of exactly ten values in field order. Errors are the reader's text.
Expected<Settings, std::string> settings_from_json(const json::Json& value);

}  // namespace ombri
