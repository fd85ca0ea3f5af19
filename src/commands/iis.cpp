/*
 * Runs the local IIS tools through the process runner to report IIS status and to deploy a
 * certificate. Every external program goes through run_command, which turns a failure to start, a
 * timeout or a nonzero exit into error text. iis_deploy_cert works in a fixed order: check the
 * platform and administrator rights, find the site in the appcmd listing, read the row and its
 * cert.pfx, pick and check the host, and read the thumbprint. It then imports the file with
 * certutil, adds the https binding if missing, turns on SNI, and attaches the certificate with
 * PowerShell.
 */
#include "commands/iis.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "cert/deploy.hpp"
#include "cert/files.hpp"
#include "commands/deploy.hpp"
#include "common/http_client.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "platform/console_text.hpp"
#include "state/app_state.hpp"

namespace ombri {
namespace {

namespace fs = std::filesystem;
using platform::ProcessCommand;

// A PowerShell expression that prints True when the current identity is in the built-in
// Administrators role; is_elevated compares the output with "true" ignoring case.
constexpr std::string_view k_admin_check =
    "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())"
    ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";

// The site and host reach the script as environment variables, so that no name can end a quoted
// literal and run as code. The thumbprint is the program's own hexadecimal text.
constexpr std::string_view k_site_variable = "OMBRI_IIS_SITE";
// attach_script puts only the thumbprint into the script text, inside single quotes; the site and
// host come from these variables. With no matching binding the script throws, so run_command
// returns its error text instead of success.
constexpr std::string_view k_host_variable = "OMBRI_IIS_HOST";
std::string attach_script(std::string_view thumbprint)
{
    return "Import-Module WebAdministration; "
           "$b = Get-WebBinding -Name $env:OMBRI_IIS_SITE -Protocol 'https' -HostHeader $env:OMBRI_IIS_HOST; "
           "if ($b) { $b.AddSslCertificate('" +
           std::string(thumbprint) + "', 'MY') } else { throw 'HTTPS binding not found' }";
}

// Each appcmd listing line names its site right after this marker, e.g. SITE "Default Web Site"
// (id:1,bindings:...,state:Started).
constexpr std::string_view k_site_marker = "SITE \"";

// An ErrorCode::Deploy error; the detail is attached only when one is given.
BackendError deploy_error(std::string message, std::optional<std::string> detail = std::nullopt)
{
    BackendError error(ErrorCode::Deploy, std::move(message));
    if (detail)
        return std::move(error).with_detail(std::move(*detail));
    return error;
}

// Any appcmd failure gives an empty list. iis_status then shows no sites, and iis_deploy_cert
// refuses with "未选择站点".
std::vector<IisSite> listed_sites(platform::ProcessRunner& runner)
{
    auto listed = run_command(runner, ProcessCommand(std::string(k_appcmd_path), {"list", "sites"}));
    if (!listed)
        return {};
    return parse_site_list(*listed);
}

// The bindings in the parentheses after a listed name: "(id:1,bindings:a,b,state:Started)".
std::vector<std::string> parse_bindings(std::string_view rest)
{
    constexpr std::string_view k_bindings = "bindings:";
    const std::size_t start = rest.find(k_bindings);
    if (start == std::string_view::npos)
        return {};
    std::string_view list = rest.substr(start + k_bindings.size());
    if (const std::size_t state = list.find(",state:"); state != std::string_view::npos)
        list = list.substr(0, state);
    else if (const std::size_t close = list.rfind(')'); close != std::string_view::npos)
        list = list.substr(0, close);
    std::vector<std::string> bindings;
    // A trailing comma ends the loop with no empty entry, but two commas in a row yield an empty
    // string.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        bindings.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return bindings;
}

// The appcmd collection selector for https on every address, port 443, with this host header. Both
// the add step and the sslFlags step use it, so both address the same binding.
std::string binding_information(std::string_view host)
{
    return fmt::format("[protocol='https',bindingInformation='*:443:{}']", host);
}

bool has_https_binding(const IisSite& site, std::string_view host)
{
    const std::string wanted = fmt::format("https/*:443:{}", host);
    return std::any_of(site.bindings.begin(), site.bindings.end(),
                       [&](const std::string& binding) { return http::iequals(binding, wanted); });
}

}  // namespace

// Only the name is sent; the bindings stay on the backend side.
json::Json to_json(const IisSite& site)
{
    return json::Json{{"name", site.name}};
}

json::Json to_json(const IisStatusResult& status)
{
    json::Json sites = json::Json::array();
    for (const auto& site : status.sites)
        sites.push_back(to_json(site));
    json::Json out = json::Json::object();
    out["supported"] = status.supported;
    out["installed"] = status.installed;
    out["elevated"] = status.elevated;
    out["sites"] = std::move(sites);
    return out;
}

// The timeout message truncates to whole seconds, e.g. a 1500 ms timeout reads as 1.
Expected<std::string, std::string> run_command(platform::ProcessRunner& runner, const ProcessCommand& command)
{
    auto ran = runner.run(command);
    if (!ran) {
        if (ran.error().kind == platform::ProcessFailure::Kind::timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(command.timeout).count();
            return unexpected(fmt::format("{} 在 {} 秒内未结束，已终止", command.program, seconds));
        }
        return unexpected(fmt::format("无法执行 {}：{}", command.program, ran.error().text));
    }
    if (ran->exit_code == 0)
        return platform::decode_console_output(ran->out);
    // Standard output is the fallback, so a tool that writes its failure there still gives a
    // message; both may be empty, giving an empty error text.
    std::string error = platform::decode_console_output(ran->err);
    if (error.empty())
        error = platform::decode_console_output(ran->out);
    return unexpected(std::move(error));
}

Expected<std::string, std::string> run_powershell(platform::ProcessRunner& runner, std::string script,
                                                  std::vector<std::pair<std::string, std::string>> env)
{
    return run_command(runner, ProcessCommand("powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(script)},
                                              std::move(env)));
}

// A failed run, or any answer other than "true", counts as not elevated.
bool is_elevated(platform::ProcessRunner& runner)
{
    auto answer = run_powershell(runner, std::string(k_admin_check));
    return answer && http::iequals(*answer, "true");
}

// Lines are split on '\n' with a trailing '\r' dropped. A line without the marker or without a
// closing quote is skipped, so header or error lines produce no site.
std::vector<IisSite> parse_site_list(std::string_view output)
{
    std::vector<IisSite> sites;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const std::size_t marker = line.find(k_site_marker);
        if (marker == std::string_view::npos)
            continue;
        const std::size_t name_start = marker + k_site_marker.size();
        const std::size_t name_end = line.find('"', name_start);
        if (name_end == std::string_view::npos)
            continue;
        sites.push_back({std::string(line.substr(name_start, name_end - name_start)),
                         parse_bindings(line.substr(name_end + 1))});
    }
    return sites;
}

bool is_bindable_host(std::string_view host)
{
    // The "*." prefix is stripped only once, and "*." alone leaves nothing and is refused.
    // Non-ASCII names are refused; punycode passes.
    if (host.starts_with("*."))
        host.remove_prefix(2);
    if (host.empty())
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

IisStatusResult iis_status(platform::ProcessRunner& runner, IisPlatform platform)
{
    IisStatusResult status;
    // Off Windows only supported is set (false); installed and elevated keep their false defaults
    // and no program is started.
    if (platform != IisPlatform::Windows) {
        status.supported = false;
        return status;
    }
    status.installed = runner.program_exists(fs::path(std::string(k_appcmd_path)));
    // Elevation is asked even when appcmd is missing, so the page can show both facts.
    status.elevated = is_elevated(runner);
    if (status.installed)
        status.sites = listed_sites(runner);
    return status;
}

Result<std::string> iis_deploy_cert(AppState& state, platform::ProcessRunner& runner, std::int64_t cert_id,
                                    const std::string& site_name, const std::string& host_argument,
                                    IisPlatform platform)
{
    if (platform != IisPlatform::Windows)
        return unexpected(deploy_error("IIS 部署仅支持 Windows 系统"));
    if (!is_elevated(runner))
        return unexpected(deploy_error("IIS 部署需要管理员权限", "请右键以管理员身份运行 Ombri 后重试"));

    // A blank name is refused before appcmd is run at all.
    if (utf8::trim_white_space(site_name).empty())
        return unexpected(deploy_error("未选择站点", "请选择要部署的 IIS 站点"));
    // Without appcmd the list is empty, and the lookup below refuses with the same error as an
    // unknown site.
    const std::vector<IisSite> sites =
        runner.program_exists(fs::path(std::string(k_appcmd_path))) ? listed_sites(runner) : std::vector<IisSite>{};
    // Exact, case-sensitive match against the listed names.
    const auto site = std::find_if(sites.begin(), sites.end(), [&](const IisSite& s) { return s.name == site_name; });
    if (site == sites.end())
        return unexpected(deploy_error("未选择站点", "请选择要部署的 IIS 站点"));

    // The row is read only after the site checks pass; this call may first finish or undo an
    // unfinished change of the certificate folder.
    auto row = read_certificate_files_for_deploy(state, cert_id);
    if (!row)
        return unexpected(std::move(row).error());
    const CertificateRecord& cert = row->record;

    const std::optional<fs::path> cert_dir = certificate_dir_of(state.certs_dir(), cert);
    if (!cert_dir)
        return unexpected(deploy_error("无法定位证书目录"));
    const fs::path pfx = *cert_dir / k_pfx_file;
    std::error_code ec;
    // The error_code form makes an inaccessible path read as missing instead of throwing.
    if (!fs::is_regular_file(pfx, ec))
        return unexpected(deploy_error("证书目录中缺少 cert.pfx", "请先重新申请证书后再部署"));

    // A blank argument falls back to the certificate's domain, trimmed. A wildcard such as
    // "*.example.com" passes is_bindable_host and is bound as given.
    std::string host(utf8::trim_white_space(host_argument));
    if (host.empty())
        host = utf8::trim_white_space(utf8::to_lossy(cert.domain));
    if (!is_bindable_host(host))
        return unexpected(deploy_error("无法确定绑定主机名", "请填写要绑定的域名（留空将使用证书域名）"));

    // Read before the import, so a wrong password fails here before the machine store is touched.
    auto thumbprint = read_pfx_thumbprint(pfx, row->pfx_password);
    if (!thumbprint)
        return unexpected(deploy_error("读取证书指纹失败", thumbprint.error()));

    // -f lets certutil import over an existing entry. The store name "My" matches the 'MY' store
    // that attach_script attaches from.
    auto imported = run_command(runner, ProcessCommand("certutil", {"-f", "-p", row->pfx_password, "-importpfx", "My",
                                                                utf8::to_lossy(pfx.native())}));
    if (!imported) {
        log_warn("iis deploy: certutil import failed: {}", imported.error());
        return unexpected(deploy_error("导入证书到本机证书库失败", imported.error()));
    }

    const std::string appcmd(k_appcmd_path);
    const std::string binding = binding_information(host);
    // An existing binding for the host stays as it is and gets the new certificate: removing it
    // first would leave the site without HTTPS for that host should the new one fail.
    if (!has_https_binding(*site, host)) {
        auto added = run_command(runner, ProcessCommand(appcmd, {"set", "site", site_name, "/+bindings." + binding}));
        if (!added) {
            log_warn("iis deploy: add https binding failed: {}", added.error());
            return unexpected(deploy_error("添加 https 绑定失败",
                                           fmt::format("站点「{}」添加 443 绑定失败：{}", site_name, added.error())));
        }
    }

    // Without SNI the certificate would be bound for every name on port 443 of the machine.
    auto flagged = run_command(runner, ProcessCommand(appcmd, {"set", "site", site_name, "/bindings." + binding + ".sslFlags:1"}));
    if (!flagged) {
        log_warn("iis deploy: set sslFlags(SNI) failed: {}", flagged.error());
        return unexpected(deploy_error("为 https 绑定启用 SNI 失败",
                                       fmt::format("站点「{}」启用 SNI 失败：{}", site_name, flagged.error())));
    }

    // Runs after the binding exists and has SNI set; the site and host travel as environment
    // variables.
    auto attached = run_powershell(runner, attach_script(*thumbprint),
                                   {{std::string(k_site_variable), site_name}, {std::string(k_host_variable), host}});
    if (!attached) {
        log_warn("iis deploy: AddSslCertificate failed: {}", attached.error());
        return unexpected(deploy_error("为站点绑定证书失败",
                                       fmt::format("站点「{}」绑定证书失败：{}", site_name, attached.error())));
    }

    log_info("iis deploy ok: cert={} domain={} site={} host={} thumb={}", cert_id, cert.domain, site_name, host,
             *thumbprint);
    return fmt::format("部署完成：已为 IIS 站点「{}」添加 https 绑定（443 端口，主机名 {}），并关联证书（指纹 {}）。\n"
                       "请访问 https://{} 验证。",
                       site_name, host, *thumbprint, host);
}

}  // namespace ombri
