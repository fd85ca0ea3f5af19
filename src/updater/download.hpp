// The update download: the installer of the offered version is fetched into a private directory
// under the user's temporary directory (or under a place of the user's own, when another account
// holds that directory's name there), reported as it arrives, checked against its SHA-256 digest
// and only then put under its own name; install_update opens that file and ends the program.
#pragma once

#include "layer/application.hpp"

#include <chrono>
#include <string>

#include "error/backend_error.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/event_sink.hpp"
#include "platform/opener.hpp"
#include "updater/config.hpp"

namespace ombri {

class AppState;

inline constexpr std::string_view k_download_dir_name = "Kelvra-update";
inline constexpr std::size_t k_download_piece_bytes = 65'536;
inline constexpr auto k_exit_pause = std::chrono::milliseconds(800);

// The file name inside the download directory: the asset name after its last "/", "\" or ":";
// the installer kind's fallback when that is empty, "." or "..".
std::string installer_file_name(std::string_view asset_name, const InstallerKind& kind);

// Whether a file of this name is one the platform's installer takes: it ends with the kind's
// package type, in any letter case, after at least one other character.
bool is_package_file_name(std::string_view file_name, const InstallerKind& kind);

// True for exactly 64 hexadecimal digits, either case.
bool is_sha256_hex(std::string_view text);

// Fails with ERR_UPDATE_DOWNLOAD, ERR_CANCELED, or the check's ERR_UPDATE_CHECK; every failure is
// logged. The result is the verified installer's path.
Result<std::string> download_update(AppState& state, platform::EventSink& events, const UpdateConfig& config);

// Asks a running download to stop: its request ends within about a second, even while the
// server sends nothing; a download that starts later clears the request.
void cancel_update_download(AppState& state);

// Opens the verified installer with the platform's handler for it (on Linux the desktop's package
// installer, which asks for the rights it needs; this program never runs it itself), then ends
// the program after a short pause. Only the file of the last verified download, unchanged since,
// is opened: anything else fails with ERR_UPDATE_DOWNLOAD "安装包不存在".
Result<void> install_update(const std::string& path, platform::DesktopShell& app, platform::Opener& opener,
                            std::chrono::milliseconds pause = k_exit_pause);

Result<void> open_release_page(platform::Opener& opener, const UpdateConfig& config);

}  // namespace ombri
