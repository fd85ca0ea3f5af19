#include <glib.h>

#include "platform/temp_dir.hpp"

namespace ombri::platform {

std::filesystem::path user_temp_dir()
{
    return std::filesystem::path(g_get_tmp_dir());
}

}  // namespace ombri::platform
