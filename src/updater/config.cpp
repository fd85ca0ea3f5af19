/*
 * Builds the single update configuration the program uses: each source address comes from its
 * environment variable when that is set, otherwise from the built-in default, while the clock and
 * the temporary directories come from the system. The configuration is made once, on the first
 * call, and later calls return that same object.
 */
#include "updater/config.hpp"

#include <cstdlib>

#include "platform/temp_dir.hpp"

namespace ombri {

namespace {

constexpr std::string_view k_manifest_url = "https://www.zuvel.com/updates/latest.json";
constexpr std::string_view k_release_query_url = "https://api.github.com/repos/zuvel/brevanto/releases/latest";
constexpr std::string_view k_release_page_url = "https://github.com/zuvel/brevanto/releases";

std::string from_environment(const char* name, std::string_view fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty falls back to the default as well.
    return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

std::int64_t system_seconds()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

const UpdateConfig& update_config()
{
    // The static local is initialised once, thread-safely by the language, so environment changes
    // after the first call are not seen.
    static const UpdateConfig config = [] {
        UpdateConfig c;
        c.manifest_url = from_environment("OMBRI_UPDATE_MANIFEST_URL", k_manifest_url);
        c.release_query_url = from_environment("OMBRI_UPDATE_RELEASE_URL", k_release_query_url);
        c.release_page_url = from_environment("OMBRI_UPDATE_RELEASE_PAGE_URL", k_release_page_url);
        c.now = system_seconds;
        c.temp_dir = platform::user_temp_dir();
        c.private_temp_dirs = platform::user_private_temp_dirs();
        return c;
    }();
    return config;
}

}  // namespace ombri
