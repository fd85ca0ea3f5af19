/*
 * Keeps one process-wide notifier behind a mutex, starting with a fallback whose notify always
 * fails; install_notifier swaps it in and installed_notifier hands out a shared copy.
 */
#include "platform/notifier.hpp"

#include <mutex>

namespace ombri::platform {

namespace {

class NoNotifier final : public Notifier {
public:
    Expected<void, std::string> notify(std::string_view, std::string_view) override
    {
        return unexpected(std::string("no notification service is available"));
    }
};

std::mutex g_mutex;

std::shared_ptr<Notifier>& current()
{
    static std::shared_ptr<Notifier> notifier = std::make_shared<NoNotifier>();
    return notifier;
}

}  // namespace

void install_notifier(std::shared_ptr<Notifier> notifier)
{
    // Null is swapped for a new fallback before storing, so the slot is never null.
    if (!notifier)
        notifier = std::make_shared<NoNotifier>();
    std::lock_guard lock(g_mutex);
    current() = std::move(notifier);
}

std::shared_ptr<Notifier> installed_notifier()
{
    std::lock_guard lock(g_mutex);
    return current();
}

}  // namespace ombri::platform
