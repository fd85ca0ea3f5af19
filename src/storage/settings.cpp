/*
 * Reads and writes the settings key-value table and converts the Settings struct to and from
 * stored rows and JSON. The typed getters fall back to a default whenever the read fails, the row
 * is missing or its text does not parse, so they never report an error. setting_refusal checks a
 * value before it is stored, and settings_rows gives the texts that the getters read back. to_json
 * and settings_from_json carry the struct to and from the front end.
 */
#include "storage/settings.hpp"

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace ombri {

DbResult<std::optional<std::string>> get_setting_value(Database& db, std::string_view key)
{
    auto stmt = OMBRI_TRY(db.prepare("SELECT value FROM settings WHERE key=?1"));
    OMBRI_TRY(stmt.bind(1, key));
    return stmt.first_text();
}

DbResult<void> put_setting_value(Database& db, std::string_view key, std::string_view value)
{
    // An upsert: a new key is inserted, and an existing one has its value and updated_at replaced,
    // so each key keeps a single row.
    auto stmt = OMBRI_TRY(db.prepare(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))\n"
        "         ON CONFLICT(key) DO UPDATE SET value=?2, updated_at=datetime('now')"));
    if (auto bound = stmt.bind(1, key); !bound)
        return bound;
    if (auto bound = stmt.bind(2, value); !bound)
        return bound;
    return stmt.run();
}

std::string get_setting_or(Database& db, std::string_view key, std::string_view fallback)
{
    auto value = get_setting_value(db, key);
    // A read error and a missing row both give the fallback. A stored empty text is returned as it
    // is.
    if (value && *value)
        return std::move(**value);
    return std::string(fallback);
}

bool is_contact_email(std::string_view value)
{
    if (!utf8::is_valid(value))
        return false;
    // Text that is empty or only white space counts as valid, so the address may be left blank.
    // Otherwise exactly one word must remain.
    const std::vector<std::string_view> words = utf8::split_white_space(value);
    if (words.empty())
        return true;
    if (words.size() != 1)
        return false;
    const std::string_view address = words.front();
    const std::size_t at = address.find('@');
    // Exactly one '@', and not first: "a@b@c" and "@b.c" both fail.
    if (at == 0 || at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view host = address.substr(at + 1);
    const std::size_t dot = host.find('.', 1);
    return dot != std::string_view::npos && dot + 1 < host.size();
}

bool is_ignored_setting(std::string_view key)
{
    // An earlier release let set_setting store a password here that no cert.pfx opens with.
    return key == "pfx_password";
}

// Gives the message to show for a value that may not be stored under its key, or nothing. Keys
// other than these four are accepted with any value.
std::optional<std::string_view> setting_refusal(std::string_view key, std::string_view value)
{
    if (key == "contact_email" && !is_contact_email(value))
        return k_contact_email_refusal;
    if (key == "acme_directory" && value != "staging" && value != "production")
        return "申请环境仅支持 staging / production";
    if (key == "cert_key_type" && value != "rsa" && value != "ecc")
        return "证书密钥类型仅支持 rsa / ecc";
    if (key == "http01_port") {
        const auto port = parse_setting_integer(value);
        if (!port)
            return "HTTP 验证端口无效";
        if (*port < k_min_http01_port || *port > k_max_http01_port)
            return "HTTP 验证端口必须在 1-65535 之间";
    }
    return std::nullopt;
}

std::int64_t get_setting_i64(Database& db, std::string_view key, std::int64_t fallback)
{
    auto value = get_setting_value(db, key);
    if (!value || !*value)
        return fallback;
    // A stored text that does not parse as an integer also gives the fallback.
    return parse_setting_integer(**value).value_or(fallback);
}

bool get_setting_bool(Database& db, std::string_view key, bool fallback)
{
    auto value = get_setting_value(db, key);
    if (!value || !*value)
        return fallback;
    return setting_flag(**value, fallback);
}

// UserSettingKey supplies both the key text and its default, so each setting's fallback comes from
// one place.
std::string get_setting_text(Database& db, UserSettingKey key)
{
    return get_setting_or(db, key.key(), key.default_text());
}

std::int64_t get_setting_number(Database& db, UserSettingKey key)
{
    return get_setting_i64(db, key.key(), key.default_number());
}

bool get_setting_switch(Database& db, UserSettingKey key)
{
    return get_setting_bool(db, key.key(), key.default_flag());
}

Settings read_settings(Database& db)
{
    Settings s;
    s.acme_directory = get_setting_text(db, "acme_directory");
    s.contact_email = get_setting_text(db, "contact_email");
    // Only the exact text "false" turns a switch off.
    s.auto_renew = get_setting_switch(db, "auto_renew");
    s.run_at_login = get_setting_switch(db, "run_at_login");
    s.http01_port = get_setting_number(db, "http01_port");
    // Zero or a negative id leaves default_provider_id unset.
    const std::int64_t provider = get_setting_number(db, "default_provider_id");
    if (provider > 0)
        s.default_provider_id = provider;
    s.cert_key_type = get_setting_text(db, "cert_key_type");
    s.notify_expiring = get_setting_switch(db, "notify_expiring");
    s.notify_renew_success = get_setting_switch(db, "notify_renew_success");
    s.notify_renew_failed = get_setting_switch(db, "notify_renew_failed");
    return s;
}

std::vector<std::pair<std::string_view, std::string>> settings_rows(const Settings& s)
{
    // Each value is the text the matching getter reads back. An unset provider id is written as an
    // empty text.
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return {
        {"acme_directory", s.acme_directory},
        {"contact_email", s.contact_email},
        {"auto_renew", flag(s.auto_renew)},
        {"run_at_login", flag(s.run_at_login)},
        {"http01_port", std::to_string(s.http01_port)},
        {"default_provider_id", s.default_provider_id ? std::to_string(*s.default_provider_id) : std::string()},
        {"cert_key_type", s.cert_key_type},
        {"notify_expiring", flag(s.notify_expiring)},
        {"notify_renew_success", flag(s.notify_renew_success)},
        {"notify_renew_failed", flag(s.notify_renew_failed)},
    };
}

json::Json to_json(const Settings& s)
{
    json::Json out = json::Json::object();
    out["acme_directory"] = s.acme_directory;
    out["contact_email"] = s.contact_email;
    out["auto_renew"] = s.auto_renew;
    out["run_at_login"] = s.run_at_login;
    out["http01_port"] = s.http01_port;
    // An unset provider id is sent as JSON null.
    out["default_provider_id"] = s.default_provider_id ? json::Json(*s.default_provider_id) : json::Json(nullptr);
    out["cert_key_type"] = s.cert_key_type;
    out["notify_expiring"] = s.notify_expiring;
    out["notify_renew_success"] = s.notify_renew_success;
    out["notify_renew_failed"] = s.notify_renew_failed;
    return out;
}

Expected<Settings, std::string> settings_from_json(const json::Json& value)
{
    // The allowed members come from k_settings_members. They are then taken in a fixed order; the
    // first member the record rejects ends the parse with that error, and no partly filled
    // Settings is returned.
    auto record =
        json::Record::open(value, "Settings", {k_settings_members.begin(), k_settings_members.end()});
    if (!record)
        return unexpected(std::move(record).error());
    Settings s;
    auto take_text = [&](std::string_view key, std::string& out) -> Expected<void, std::string> {
        auto v = OMBRI_TRY(record->string(key));
        out = std::move(v);
        return {};
    };
    auto take_flag = [&](std::string_view key, bool& out) -> Expected<void, std::string> {
        auto v = OMBRI_TRY(record->boolean(key));
        out = v;
        return {};
    };
    OMBRI_TRY(take_text("acme_directory", s.acme_directory));
    OMBRI_TRY(take_text("contact_email", s.contact_email));
    OMBRI_TRY(take_flag("auto_renew", s.auto_renew));
    OMBRI_TRY(take_flag("run_at_login", s.run_at_login));
    auto port = OMBRI_TRY(record->integer("http01_port"));
    s.http01_port = port;
    auto provider = OMBRI_TRY(record->optional_integer("default_provider_id"));
    s.default_provider_id = provider;
    OMBRI_TRY(take_text("cert_key_type", s.cert_key_type));
    OMBRI_TRY(take_flag("notify_expiring", s.notify_expiring));
    OMBRI_TRY(take_flag("notify_renew_success", s.notify_renew_success));
    OMBRI_TRY(take_flag("notify_renew_failed", s.notify_renew_failed));
    return s;
}

}  // namespace ombri
