// One-click deployment into the local IIS: whether IIS is there, whether the program has
// administrator rights, which sites exist; then the certificate's PKCS#12 file imported into the
// machine store and bound to a site over HTTPS on port 443 for one host name with SNI. All of it
// is done by the IIS tool, certutil and PowerShell, through the process runner.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "platform/process_runner.hpp"

namespace ombri {

class AppState;

inline constexpr std::string_view k_appcmd_path = "C:\\Windows\\System32\\inetsrv\\appcmd.exe";

struct IisSite {
    std::string name;
    // The site's bindings as the listing shows them ("https/*:443:shop.example.com").
    std::vector<std::string> bindings;
};
// {"name": ...}
json::Json to_json(const IisSite& site);

struct IisStatusResult {
    bool supported = true;
    bool installed = false;
    bool elevated = false;
    std::vector<IisSite> sites;
};
json::Json to_json(const IisStatusResult& status);

// The decoded standard output of a child that exits with 0; otherwise an error text: the decoded
// standard error, or standard output when that is empty, or why the child did not run or end.
Expected<std::string, std::string> run_command(platform::ProcessRunner& runner, const platform::ProcessCommand& command);
// PowerShell without profile or prompts, running `script`; `env` carries the script's data.
Expected<std::string, std::string> run_powershell(platform::ProcessRunner& runner, std::string script,
                                                  std::vector<std::pair<std::string, std::string>> env = {});
bool is_elevated(platform::ProcessRunner& runner);

// The sites of `appcmd list sites`, in the order listed: the name between `SITE "` and the next
// double quote of each line that has both.
std::vector<IisSite> parse_site_list(std::string_view output);

// A host name IIS can bind: ASCII letters, digits, hyphens and dots, optionally after "*.".
bool is_bindable_host(std::string_view host);

// Whether the platform can have IIS at all; elsewhere no IIS tool is ever asked anything.
enum class IisPlatform { Windows, WithoutIis };
#ifdef _WIN32
inline constexpr IisPlatform k_iis_platform = IisPlatform::Windows;
#else
inline constexpr IisPlatform k_iis_platform = IisPlatform::WithoutIis;
#endif

// Never fails: what cannot be learnt is reported as absent. On a platform without IIS it answers
// `supported` false and starts no program.
IisStatusResult iis_status(platform::ProcessRunner& runner, IisPlatform platform = k_iis_platform);

// The success text, or the error of the first step that fails. On a platform without IIS it
// starts no program and fails with ERR_DEPLOY "IIS 部署仅支持 Windows 系统", as the page tells
// from `iis_status`.
Result<std::string> iis_deploy_cert(AppState& state, platform::ProcessRunner& runner, std::int64_t cert_id,
                                    const std::string& site_name, const std::string& host,
                                    IisPlatform platform = k_iis_platform);

}  // namespace ombri
