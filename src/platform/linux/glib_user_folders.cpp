#include "platform/user_folders.hpp"

#include <glib.h>

namespace ombri::platform {

Expected<std::filesystem::path, std::string> user_downloads_dir()
{
    // GLib reads user-dirs.dirs once per process and owns the text it returns. Without a
    // user-dirs configuration it has none, and "Downloads" in the home folder is where desktop
    // environments put it by default.
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return std::filesystem::path(dir);
    const gchar* home = g_get_home_dir();
    if (!home || !*home)
        return unexpected(std::string("no Downloads folder is configured and the home folder is unknown"));
    return std::filesystem::path(home) / "Downloads";
}

std::filesystem::path temp_folder()
{
    return std::filesystem::path(g_get_tmp_dir());
}

}  // namespace ombri::platform
