#include "commands/settings.hpp"

#include <vector>

#include "commands/autostart_sync.hpp"
#include "logs/logger.hpp"
#include "state/app_state.hpp"

namespace ombri {

namespace {

BackendError invalid(std::string_view message)
{
    return BackendError(ErrorCode::InvalidSetting, std::string(message));
}

// Automatic renewal switched off: the checks' renewals that have not begun end now, their rows
// put back as they were; those that run go on.
void withdraw_waiting_renewals(AppState& state)
{
    if (const std::size_t ended = state.renewal_turns()->withdraw_all(); ended > 0)
        log_info("automatic renewal switched off: {} waiting renewal(s) withdrawn", ended);
}

Result<void> validate_setting(std::string_view key, std::string_view value)
{
    if (auto refused = setting_refusal(key, value))
        return unexpected(invalid(*refused));
    return {};
}

}  // namespace

Result<Settings> get_settings(AppState& state)
{
    Settings settings;
    std::vector<std::pair<std::string_view, std::string>> unreadable;
    {
        auto db = state.db()->lock();
        // Every row is read before anything is written. A row that cannot be read (not text,
        // not UTF-8, an I/O error) reads as its default and is kept as it is, never overwritten
        // with it: a later change of the setting replaces it.
        std::vector<DefaultSetting> missing;
        for (const DefaultSetting& setting : k_default_settings) {
            auto stored = get_setting_value(*db, setting.key);
            if (!stored)
                unreadable.emplace_back(setting.key, stored.error().text());
            else if (!*stored)
                missing.push_back(setting);
        }
        for (const auto& [key, fallback] : missing) {
            // The record still comes back from the reading rules when this write fails.
            (void)put_setting_value(*db, key, fallback);
        }
        settings = read_settings(*db);
    }
    for (const auto& [key, reason] : unreadable)
        log_warn("setting {} cannot be read ({}); its default is used", key, reason);
    // Every visit of the wizard or the settings page reads them: at Info the lines would push
    // the real events off the log page.
    log_debug("settings read: directory={} http01_port={} auto_renew={} run_at_login={}", settings.acme_directory,
              settings.http01_port, settings.auto_renew, settings.run_at_login);
    return settings;
}

Result<void> set_setting(AppState& state, platform::Autostart& autostart, const std::string& key,
                         const std::string& value)
{
    if (auto valid = validate_setting(key, value); !valid)
        return valid;
    // Taken and dropped unlogged: the value is a password.
    if (is_ignored_setting(key))
        return {};
    bool renewal_switched_off = false;
    {
        auto db = state.db()->lock();
        const bool was_on = get_setting_switch(*db, "auto_renew");
        if (auto written = put_setting_value(*db, key, value); !written)
            return unexpected(BackendError::from_db(written.error().text()));
        renewal_switched_off = was_on && !get_setting_switch(*db, "auto_renew");
    }
    log_info("setting changed: {} = {}", key, value);
    if (renewal_switched_off)
        withdraw_waiting_renewals(state);
    if (key == "run_at_login")
        apply_autostart(autostart, setting_flag(value, UserSettingKey("run_at_login").default_flag()) ? AutostartChoice::Enabled : AutostartChoice::Disabled);
    return {};
}

Result<void> set_settings(AppState& state, platform::Autostart& autostart, const Settings& settings)
{
    for (const auto& [key, value] : {std::pair<std::string_view, std::string>{"http01_port",
                                                                             std::to_string(settings.http01_port)},
                                     {"acme_directory", settings.acme_directory},
                                     {"contact_email", settings.contact_email},
                                     {"cert_key_type", settings.cert_key_type}}) {
        if (auto valid = validate_setting(key, value); !valid)
            return valid;
    }
    bool renewal_switched_off = false;
    {
        auto db = state.db()->lock();
        const bool was_on = get_setting_switch(*db, "auto_renew");
        renewal_switched_off = was_on && !settings.auto_renew;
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
    if (renewal_switched_off)
        withdraw_waiting_renewals(state);
    return {};
}

}  // namespace ombri
