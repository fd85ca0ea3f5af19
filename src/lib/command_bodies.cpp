/*
 * Builds the table of command bodies the dispatcher serves, binding each command id to a lambda
 * that takes that command's decoded argument struct and the call's context and forwards to the
 * subsystem function. CommandRegistry::add wraps each lambda so the payload is decoded into the
 * argument type tied to the id, the state is checked, and the body's result or error becomes the
 * answer. The lambdas keep no state except the shared autostart entry. The state, the shell and
 * the runtime come from the context at each call, and the process runner and update configuration
 * are also fetched at each call.
 */
#include "lib/command_bodies.hpp"

#include <atomic>

#include "commands/backup.hpp"
#include "commands/certificates.hpp"
#include "commands/deploy.hpp"
#include "commands/iis.hpp"
#include "commands/issue.hpp"
#include "commands/providers.hpp"
#include "commands/renewal.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "logs/logger.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "platform/process_runner.hpp"
#include "state/app_state.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace ombri {

// Returns the registry by value for the dispatcher to take over. An id never added here keeps an
// empty handler, so dispatch_command returns false for it, as it does for an unknown name.
CommandRegistry command_bodies(std::shared_ptr<platform::Autostart> autostart)
{
    CommandRegistry registry;

    // No body checks c.state for null. The wrapper from add rejects the call with a "state not
    // managed" answer when the command's spec needs the state and none has been registered yet.
    registry.add<CommandId::get_app_info>(
        [](const args::None&, const CommandContext& c) { return get_app_info(*c.state); });
    registry.add<CommandId::get_platform_info>(
        [](const args::None&, const CommandContext& c) { return get_platform_info(*c.state); });
    registry.add<CommandId::probe_port80>(
        [](const args::None&, const CommandContext& c) { return probe_port80(*c.state); });
    registry.add<CommandId::open_path>(
        [](const args::Path& a, const CommandContext&) { return open_path(*platform::installed_opener(), a.path); });
    registry.add<CommandId::open_url>(
        [](const args::Url& a, const CommandContext&) { return open_url(*platform::installed_opener(), a.url); });
    registry.add<CommandId::copy_to_clipboard>([](const args::Text& a, const CommandContext&) {
        return copy_to_clipboard(*platform::installed_clipboard(), a.text);
    });

    registry.add<CommandId::get_logs>([](const args::Limit& a, const CommandContext&) {
        // With no limit in the arguments the default of 300 is used, so an absent limit asks
        // get_logs for 300 entries. The 64-bit count is narrowed to std::size_t.
        return get_logs(static_cast<std::size_t>(a.limit.value_or(k_default_log_limit)));
    });
    // clear_logs returns nothing, so run_body takes its void branch and resolves the call with
    // JSON null.
    registry.add<CommandId::clear_logs>([](const args::None&, const CommandContext&) { clear_logs(); });
    registry.add<CommandId::frontend_log>(
        [](const args::FrontendLog& a, const CommandContext&) { return frontend_log(a.level, a.msg); });

    registry.add<CommandId::get_settings>(
        [](const args::None&, const CommandContext& c) { return get_settings(*c.state); });
    // autostart is captured by value, so both settings handlers share ownership of the login entry
    // and keep it alive as long as the registry holds them. It is dereferenced here without a
    // check.
    registry.add<CommandId::set_setting>([autostart](const args::KeyValue& a, const CommandContext& c) {
        return set_setting(*c.state, *autostart, a.key, a.value);
    });
    registry.add<CommandId::set_settings>([autostart](const args::SettingsRecord& a, const CommandContext& c) {
        return set_settings(*c.state, *autostart, a.settings);
    });

    // update_config() is evaluated inside the body at each call, not once when the registry is
    // built.
    registry.add<CommandId::check_update>([](const args::Force& a, const CommandContext& c) {
        return check_for_update(*c.state, a.force, update_config());
    });
    registry.add<CommandId::dismiss_update>(
        [](const args::Version& a, const CommandContext& c) { return dismiss_update(*c.state, a.version); });
    registry.add<CommandId::get_dismissed_update_version>(
        [](const args::None&, const CommandContext& c) { return get_dismissed_update_version(*c.state); });
    // c.app is filled by Dispatcher::context from the dispatcher's own shell reference, so the
    // download body gets the shell along with the state.
    registry.add<CommandId::download_update>([](const args::None&, const CommandContext& c) {
        return download_update(*c.state, *c.app, update_config());
    });
    // A void body like clear_logs: the call resolves with null after cancel_update_download
    // returns.
    registry.add<CommandId::cancel_update_download>(
        [](const args::None&, const CommandContext& c) { cancel_update_download(*c.state); });
    registry.add<CommandId::install_update>([](const args::Path& a, const CommandContext& c) {
        return install_update(a.path, *c.app, *platform::installed_opener());
    });
    registry.add<CommandId::open_release_page>([](const args::None&, const CommandContext&) {
        return open_release_page(*platform::installed_opener(), update_config());
    });
    // A fresh IssueServices is built for each call from the context's shell and runtime. The whole
    // request struct decoded from the payload is passed on.
    registry.add<CommandId::start_issue>([](const args::Issue& a, const CommandContext& c) {
        return start_issue(*c.state, IssueServices{*c.app, *c.runtime}, a.req);
    });
    registry.add<CommandId::check_duplicate>([](const args::Duplicate& a, const CommandContext& c) {
        return check_duplicate(*c.state, a.domain, a.directory);
    });
    registry.add<CommandId::get_job_status>(
        [](const args::JobId& a, const CommandContext& c) { return get_job_status(*c.state, a.job_id); });
    registry.add<CommandId::cancel_issue>(
        [](const args::JobId& a, const CommandContext& c) { return cancel_issue(*c.state, a.job_id); });
    registry.add<CommandId::confirm_txt>(
        [](const args::JobId& a, const CommandContext& c) { return confirm_txt(*c.state, a.job_id); });

    registry.add<CommandId::list_providers>(
        [](const args::None&, const CommandContext& c) { return list_providers(*c.state); });
    registry.add<CommandId::save_provider>(
        [](const args::ProviderConfig& a, const CommandContext& c) { return save_provider(*c.state, a.cfg); });
    // Of the provider commands, only test_provider is handed the runtime.
    registry.add<CommandId::test_provider>(
        [](const args::Id& a, const CommandContext& c) { return test_provider(*c.state, *c.runtime, a.id); });
    registry.add<CommandId::delete_provider>(
        [](const args::Id& a, const CommandContext& c) { return delete_provider(*c.state, a.id); });
    registry.add<CommandId::get_usage_guide>(
        [](const args::Id& a, const CommandContext& c) { return get_usage_guide(*c.state, a.id); });
    registry.add<CommandId::export_deploy_package>(
        [](const args::Id& a, const CommandContext& c) { return export_deploy_package(*c.state, *c.app, a.id); });
    // The IIS commands wait for helper programs, so they run as tasks, off the main loop.
    registry.add<CommandId::iis_status>(
        [](const args::None&, const CommandContext&) { return iis_status(*platform::default_process_runner()); });
    // The process runner is the default one, fetched when the call runs. The certificate id, site
    // name and host pass straight from the decoded IIS arguments.
    registry.add<CommandId::iis_deploy_cert>([](const args::IisDeploy& a, const CommandContext& c) {
        return iis_deploy_cert(*c.state, *platform::default_process_runner(), a.cert_id, a.site_name, a.host);
    });
    registry.add<CommandId::list_certificates>(
        [](const args::None&, const CommandContext& c) { return list_certificates(*c.state); });
    registry.add<CommandId::get_certificate>(
        [](const args::Id& a, const CommandContext& c) { return get_certificate(*c.state, a.id); });
    registry.add<CommandId::delete_certificate>(
        [](const args::Id& a, const CommandContext& c) { return delete_certificate(*c.state, a.id); });
    // The renewal bodies get the same pairing of shell and runtime in IssueServices as
    // start_issue.
    registry.add<CommandId::renew_now>([](const args::Id& a, const CommandContext& c) {
        return renew_now(*c.state, IssueServices{*c.app, *c.runtime}, a.id);
    });
    registry.add<CommandId::check_renewals>([](const args::Force& a, const CommandContext& c) {
        return check_renewals(*c.state, a.force, IssueServices{*c.app, *c.runtime});
    });
    registry.add<CommandId::export_backup_package>(
        [](const args::Password& a, const CommandContext& c) { return export_backup_package(*c.state, a.password); });
    // The arguments arrive by non-const reference so the backup text, which can approach
    // k_max_request_size, moves into import_backup_package. After the move, a.data is not read
    // again.
    registry.add<CommandId::import_backup_package>([](args::Backup& a, const CommandContext& c) {
        return import_backup_package(*c.state, *c.app, a.password, std::move(a.data));
    });
    // The handlers sit in a vector of k_command_count entries, indexed by command id.
    return registry;
}

}  // namespace ombri
