#include "platform/user_folders.hpp"

#include <glib.h>

namespace ombri::platform {

Expected<std::filesystem::path, std::string> user_downloads_dir()
{
    // GLib reads user-dirs.dirs once per process and owns the text it returns.
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir)
        return unexpected(std::string("no Downloads folder is configured (XDG_DOWNLOAD_DIR in user-dirs.dirs)"));
    return std::filesystem::path(dir);
}

}  // namespace ombri::platform
