/*
 * Answers the page's questions about the program, its build and the machine, checks whether the
 * configured HTTP-01 port can be listened on, writes the page's log lines, and hands paths, links
 * and text to the desktop's opener and clipboard. The port check reads `http01_port` under the
 * database lock, releases it, clamps the number into 1..65535, then binds and listens on a
 * throwaway IPv4 socket that the Socket guard closes on every return. open_path and open_url
 * refuse relative paths and unlisted schemes before the opener is called. Opener and clipboard
 * failures come back as internal BackendErrors.
 */
#include "commands/system.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "logs/logger.hpp"
#include "secret/keyring.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"

namespace ombri {

namespace {


// The texts the user sees when the opener fails; the desktop's own reason goes into the error's
// detail.
constexpr std::string_view k_open_path_failed = "无法打开该文件夹或文件";
constexpr std::string_view k_open_url_failed = "无法打开该链接";

// Returned by http01_privilege_note for "windows"; the Linux text below is returned for "linux",
// and macOS gets no note.
constexpr const char* k_windows_note =
    "提示：Windows 下 80 端口若被系统服务保留（IIS / http.sys / 远程管理服务），HTTP 验证会失败。"
    "可在「服务」中停止「万维网发布服务」（World Wide Web Publishing Service）后重试，或改用 DNS 验证。";

constexpr const char* k_linux_note =
    "提示：Linux 下普通用户无法监听 80 端口，请执行一次授权（应用安装路径需替换为实际路径）：\n"
    "sudo setcap cap_net_bind_service=+ep <应用可执行文件路径>\n"
    "或在设置中将 HTTP 验证端口改为高位端口（如 8080）并配合反向代理。";

// An absent text becomes JSON null rather than a missing key, so the page always finds the member.
json::Json optional_text(const std::optional<std::string>& text)
{
    return text ? json::Json(*text) : json::Json(nullptr);
}

// Maps the errno of a failed socket step to a probe result. EACCES and EPERM give "privilege" with
// a fixed message, EADDRINUSE gives "busy", and anything else gives "error", both of these with
// the OS's text. The port stays 0 here; probe_port fills it.
Port80Probe failed_probe(int error_number)
{
    if (error_number == EACCES || error_number == EPERM)
        return {false, "privilege", std::string("无权限监听该端口")};
    if (error_number == EADDRINUSE)
        return {false, "busy", os_error_text(error_number)};
    return {false, "error", os_error_text(error_number)};
}

// Owns one descriptor and closes it on destruction only when it is non-negative, so a failed
// ::socket (-1) is never closed. Copying is deleted so the descriptor is closed once.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Used for the clipboard: its failure text becomes the error's message itself, whereas opener
// failures carry a fixed message with the reason as detail.
Result<void> opened(Expected<void, std::string> outcome)
{
    if (!outcome)
        return unexpected(BackendError::internal(outcome.error()));
    return {};
}

// The desktop's own text (often English: "Failed to find default application for content type
// …") is the reason; the user reads a Chinese text in front of it.
Result<void> open_failed(std::string_view message, const std::string& reason)
{
    log_error("open: {}: {}", message, reason);
    return unexpected(BackendError(ErrorCode::Internal, std::string(message)).with_detail(reason));
}

Result<void> opened_with_desktop(Expected<void, std::string> outcome, std::string_view message)
{
    if (!outcome)
        return open_failed(message, outcome.error());
    return {};
}

// Each failing step passes errno to failed_probe right after the call. The argument is evaluated
// before the Socket destructor's close runs, so close cannot overwrite it. The probe goes through
// both bind and listen, as the challenge server must.
Port80Probe bind_probe(std::uint16_t port)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return failed_probe(errno);
    // The challenge server sets this too, so a port that only has connections in TIME_WAIT counts
    // as free here as it would be free for the server.
    int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failed_probe(errno);
    // Zero-initialised so that sin_zero and the unset fields are zero.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failed_probe(errno);
    if (::listen(socket.fd(), 128) != 0)
        return failed_probe(errno);
    // Success carries no detail; the port is set by probe_port.
    return {true, "free", std::nullopt};
}

}  // namespace

// The member names are the page's camelCase ones.
json::Json to_json(const AppInfo& info)
{
    json::Json out = json::Json::object();
    out["version"] = info.version;
    out["platform"] = info.platform;
    out["arch"] = info.arch;
    out["name"] = info.name;
    out["launchedByAutostart"] = info.launched_by_autostart;
    return out;
}

json::Json to_json(const PlatformInfo& info)
{
    json::Json out = json::Json::object();
    out["platform"] = info.platform;
    out["arch"] = info.arch;
    out["http01PrivilegeNote"] = optional_text(info.http01_privilege_note);
    out["certsDirTemplate"] = info.certs_dir_template;
    // Stays null when no key place is known. "key-file" carries the file path as lossy UTF-8, and
    // "keyring" carries a null path.
    json::Json place = nullptr;
    if (const auto& key = info.secret_key_place) {
        const bool in_file = key->kind == platform::KeyPlace::Kind::KeyFile;
        place = json::Json{{"kind", in_file ? "key-file" : "keyring"},
                           {"path", in_file ? json::Json(utf8::to_lossy(key->file.native())) : json::Json(nullptr)}};
    }
    out["secretKeyPlace"] = std::move(place);
    return out;
}

json::Json to_json(const Port80Probe& probe)
{
    json::Json out = json::Json::object();
    out["free"] = probe.free;
    out["code"] = probe.code;
    out["detail"] = optional_text(probe.detail);
    out["port"] = probe.port;
    return out;
}

// Decided at compile time: any build that is neither Windows nor Apple reports "linux".
std::string_view build_platform_name()
{
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string_view build_arch_name()
{
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

// Compares against the names build_platform_name gives, so "macos" and any unknown name get no
// note.
std::optional<std::string> http01_privilege_note(std::string_view platform)
{
    if (platform == "windows")
        return std::string(k_windows_note);
    if (platform == "linux")
        return std::string(k_linux_note);
    return std::nullopt;
}

// The version comes from the OMBRI_VERSION macro and the name from the window title.
AppInfo make_app_info(bool launched_by_autostart)
{
    return {OMBRI_VERSION, std::string(build_platform_name()), std::string(build_arch_name()), std::string(k_window_title),
            launched_by_autostart};
}

// The key place is left empty here; get_platform_info fills it when the vault can tell.
PlatformInfo make_platform_info(std::string_view platform, const std::filesystem::path& certs_dir)
{
    return {std::string(platform), std::string(build_arch_name()), http01_privilege_note(platform),
            utf8::to_lossy(certs_dir.native()), std::nullopt};
}

// Examples: 0 and -5 become 1, 70000 becomes 65535, and 8080 stays 8080.
std::uint16_t clamp_probe_port(std::int64_t configured)
{
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(configured, 1, 65535));
}

// The port is set on every result, free or failed, so the page can always name it.
Port80Probe probe_port(std::uint16_t port)
{
    Port80Probe probe = bind_probe(port);
    probe.port = port;
    return probe;
}

std::string frontend_log_message(std::string_view msg)
{
    return "[frontend] " + escape_control_characters(msg);
}

Result<AppInfo> get_app_info(AppState& state)
{
    return make_app_info(state.launched_by_autostart());
}

Result<PlatformInfo> get_platform_info(AppState& state)
{
    PlatformInfo info = make_platform_info(state.platform(), state.certs_dir());
    // The page then says nothing about the key rather than fail over it: the vault's own
    // commands report a vault that cannot be read.
    if (auto place = state.secrets()->key_place())
        info.secret_key_place = *place;
    else
        log_warn("platform info: where the secrets' key is kept is unknown: {}", place.error().to_text());
    return info;
}

Result<Port80Probe> probe_port80(AppState& state)
{
    // A starting value only; it is always replaced by what get_setting_number returns.
    std::int64_t configured = 80;
    {
        auto db = state.db()->lock();
        configured = get_setting_number(*db, "http01_port");
    }
    // The socket is opened after the lock is released: binding needs no database.
    return probe_port(clamp_probe_port(configured));
}

// Levels are matched exactly: "warn" logs at WARN, while "WARN" or "debug" fall through to INFO.
Result<void> frontend_log(const std::string& level, const std::string& msg)
{
    std::string line = frontend_log_message(msg);
    if (level == "warn")
        log_warn("{}", line);
    else if (level == "error")
        log_error("{}", line);
    else
        log_info("{}", line);
    return {};
}

// Only a leading '/' counts as absolute, so an empty path or "~/certs" is refused without calling
// the opener.
Result<void> open_path(platform::Opener& opener, const std::string& path)
{
    // A relative path would be resolved against whatever the process's working directory is.
    if (path.empty() || path.front() != '/')
        return open_failed(k_open_path_failed, "not an absolute path: " + path);
    return opened_with_desktop(opener.open(path), k_open_path_failed);
}

Result<void> open_url(platform::Opener& opener, const std::string& url)
{
    // Other schemes (file:, javascript:, custom handlers) would let a link from outside, such as
    // an update answer's release page, open local files or start programs.
    static constexpr std::string_view allowed[] = {"http", "https", "mailto", "tel"};
    const auto colon = url.find(':');
    const std::string scheme = ascii_lower(colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon));
    if (std::find(std::begin(allowed), std::end(allowed), scheme) == std::end(allowed))
        return open_failed(k_open_url_failed, "only http, https, mailto and tel links are opened: " + url);
    return opened_with_desktop(opener.open(url), k_open_url_failed);
}

Result<void> copy_to_clipboard(platform::Clipboard& clipboard, const std::string& text)
{
    return opened(clipboard.set_text(text));
}

}  // namespace ombri
