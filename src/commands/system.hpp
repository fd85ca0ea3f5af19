// The system commands: what the page learns about the program and the machine, the HTTP-01
// port probe, the page's own log lines, the clipboard and the OS's default handlers.
#pragma once

#include "layer/application.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/backend_error.hpp"
#include "platform/clipboard.hpp"
#include "platform/data_protection.hpp"
#include "platform/opener.hpp"

namespace ombri {

class AppState;

struct AppInfo {
    std::string version;
    std::string platform;
    std::string arch;
    std::string name;
    bool launched_by_autostart = false;
};
json::Json to_json(const AppInfo& info);

struct PlatformInfo {
    std::string platform;
    std::string arch;
    std::optional<std::string> http01_privilege_note;
    std::string certs_dir_template;
    // Where the key that protects the DNS providers' secrets is kept, which the DNS page tells
    // the user; none while no key is recorded (no secret was stored yet) or it cannot be read.
    std::optional<platform::KeyPlace> secret_key_place;
};
// secretKeyPlace: {"kind": "keyring", "path": null}, {"kind": "key-file", "path": the file} or null.
json::Json to_json(const PlatformInfo& info);

struct Port80Probe {
    bool free = false;
    std::string code;
    std::optional<std::string> detail;
    // The port that was tried, which the page names: the setting, not always 80.
    std::uint16_t port = 0;
};
json::Json to_json(const Port80Probe& probe);

// The operating system and processor the program is built for.
std::string_view build_platform_name();
std::string_view build_arch_name();

// The note on listening at the HTTP-01 port for a platform name; none for unknown platforms.
std::optional<std::string> http01_privilege_note(std::string_view platform);

AppInfo make_app_info(bool launched_by_autostart);
PlatformInfo make_platform_info(std::string_view platform, const std::filesystem::path& certs_dir);

// The http01_port setting as a port: out-of-range numbers are clamped to 1..65535.
std::uint16_t clamp_probe_port(std::int64_t configured);
// Whether this program could listen on the port on all IPv4 interfaces right now.
Port80Probe probe_port(std::uint16_t port);

// "[frontend] msg", at WARN for "warn", ERROR for "error" and INFO for anything else. Line breaks
// and other control characters in msg are written as escapes, so a page cannot fake log lines.
std::string frontend_log_message(std::string_view msg);

Result<AppInfo> get_app_info(AppState& state);
Result<PlatformInfo> get_platform_info(AppState& state);
Result<Port80Probe> probe_port80(AppState& state);
Result<void> open_path(platform::Opener& opener, const std::string& path);
Result<void> open_url(platform::Opener& opener, const std::string& url);
Result<void> copy_to_clipboard(platform::Clipboard& clipboard, const std::string& text);
Result<void> frontend_log(const std::string& level, const std::string& msg);

}  // namespace ombri
