#include <glib.h>

#include "platform/temp_dir.hpp"

namespace ombri::platform {

std::filesystem::path user_temp_dir()
{
    return std::filesystem::path(g_get_tmp_dir());
}

std::vector<std::filesystem::path> user_private_temp_dirs()
{
    std::vector<std::filesystem::path> dirs;
    // GLib's own runtime directory falls back to the cache directory without saying so; the
    // variable is read here so that the two are tried each in its turn. A relative value is
    // ignored, as the base directory rules say.
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime && g_path_is_absolute(runtime))
        dirs.emplace_back(runtime);
    dirs.emplace_back(g_get_user_cache_dir());
    return dirs;
}

}  // namespace ombri::platform
