#include "commands/settings.hpp"

#include <vector>

#include "lib/autostart.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"

namespace ombri {

namespace {

constexpr const char* k_bad_directory = "申请环境仅支持 staging / production";
constexpr const char* k_bad_key_type = "证书密钥类型仅支持 rsa / ecc";
constexpr const char* k_bad_port = "HTTP 验证端口无效";
constexpr const char* k_port_range = "HTTP 验证端口必须在 1-65535 之间";

BackendError invalid(const char* message)
{
    return BackendError(ErrorCode::InvalidSetting, message);
}

bool valid_directory(std::string_view value)
{
    return value == "staging" || value == "production";
}

bool valid_key_type(std::string_view value)
{
    return value == "rsa" || value == "ecc";
}

bool port_in_range(std::int64_t port)
{
    return port >= 1 && port <= 65535;
}

Result<void> validate_setting(const std::string& key, const std::string& value)
{
    if (key == "acme_directory" && !valid_directory(value))
        return unexpected(invalid(k_bad_directory));
    if (key == "cert_key_type" && !valid_key_type(value))
        return unexpected(invalid(k_bad_key_type));
    if (key == "http01_port") {
        const auto port = parse_setting_integer(value);
        if (!port)
            return unexpected(invalid(k_bad_port));
        if (!port_in_range(*port))
            return unexpected(invalid(k_port_range));
    }
    return {};
}

}  // namespace

Result<Settings> get_settings(AppState& state)
{
    Settings settings;
    {
        auto db = state.db()->lock();
        // Every row is read before anything is written: a row that cannot be read (not text,
        // not UTF-8, an I/O error) is reported and kept, never overwritten with its default.
        std::vector<DefaultSetting> missing;
        for (const DefaultSetting& setting : k_default_settings) {
            auto stored = get_setting_value(*db, setting.key);
            if (!stored)
                return unexpected(BackendError::from_db(stored.error().text()));
            if (!*stored)
                missing.push_back(setting);
        }
        for (const auto& [key, fallback] : missing) {
            // The record still comes back from the reading rules when this write fails.
            (void)put_setting_value(*db, key, fallback);
        }
        settings = read_settings(*db);
    }
    log_info("settings read: directory={} http01_port={} auto_renew={} run_at_login={}", settings.acme_directory,
             settings.http01_port, settings.auto_renew, settings.run_at_login);
    return settings;
}

Result<void> set_setting(AppState& state, platform::Autostart& autostart, const std::string& key,
                         const std::string& value)
{
    if (auto valid = validate_setting(key, value); !valid)
        return valid;
    {
        auto db = state.db()->lock();
        if (auto written = put_setting_value(*db, key, value); !written)
            return unexpected(BackendError::from_db(written.error().text()));
    }
    // The PKCS#12 password protects the exported keys; it stays out of app.log.
    log_info("setting changed: {} = {}", key, key == k_pfx_password_key ? std::string_view("***") : value);
    if (key == "run_at_login")
        apply_autostart(autostart, setting_flag(value, true) ? AutostartChoice::Enabled : AutostartChoice::Disabled);
    return {};
}

Result<void> set_settings(AppState& state, platform::Autostart& autostart, const Settings& settings)
{
    if (!port_in_range(settings.http01_port))
        return unexpected(invalid(k_port_range));
    if (!valid_directory(settings.acme_directory))
        return unexpected(invalid(k_bad_directory));
    if (!valid_key_type(settings.cert_key_type))
        return unexpected(invalid(k_bad_key_type));
    {
        auto db = state.db()->lock();
        // One transaction: a failing row leaves the earlier settings whole rather than half new.
        auto transaction = Transaction::begin(*db);
        if (!transaction)
            return unexpected(BackendError::from_db(transaction.error().text()));
        for (const auto& [key, text] : settings_rows(settings)) {
            if (auto written = put_setting_value(*db, key, text); !written)
                return unexpected(BackendError::from_db(written.error().text()));
        }
        if (auto committed = transaction->commit(); !committed)
            return unexpected(BackendError::from_db(committed.error().text()));
    }
    log_info("settings saved: directory={} http01_port={} auto_renew={} run_at_login={}", settings.acme_directory,
             settings.http01_port, settings.auto_renew, settings.run_at_login);
    apply_autostart(autostart, settings.run_at_login ? AutostartChoice::Enabled : AutostartChoice::Disabled);
    return {};
}

}  // namespace ombri
