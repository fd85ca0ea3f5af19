/*
 * Holds the opener the commands use in a mutex-guarded process-wide slot, first filled from
 * default_opener(); installing null puts a new platform opener back.
 */
#include "platform/opener.hpp"

#include <mutex>

namespace ombri::platform {

namespace {

std::mutex g_mutex;

std::shared_ptr<Opener>& current()
{
    static std::shared_ptr<Opener> opener = default_opener();
    return opener;
}

}  // namespace

void install_opener(std::shared_ptr<Opener> opener)
{
    if (!opener)
        opener = default_opener();
    std::lock_guard lock(g_mutex);
    current() = std::move(opener);
}

std::shared_ptr<Opener> installed_opener()
{
    std::lock_guard lock(g_mutex);
    return current();
}

}  // namespace ombri::platform
