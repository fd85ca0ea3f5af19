/*
 * Holds the clipboard the commands use behind a mutex, starting with one whose every write fails
 * until the shell installs its own.
 */
#include "platform/clipboard.hpp"

#include <mutex>

namespace ombri::platform {

namespace {

class NoClipboard final : public Clipboard {
public:
    Expected<void, std::string> set_text(std::string_view) override
    {
        return unexpected(std::string("no clipboard is available"));
    }
};

std::mutex g_mutex;

// A function-local static, so the failing clipboard exists from first use.
std::shared_ptr<Clipboard>& current()
{
    static std::shared_ptr<Clipboard> clipboard = std::make_shared<NoClipboard>();
    return clipboard;
}

}  // namespace

void install_clipboard(std::shared_ptr<Clipboard> clipboard)
{
    // Null is replaced before locking, so installed_clipboard never returns null.
    if (!clipboard)
        clipboard = std::make_shared<NoClipboard>();
    std::lock_guard lock(g_mutex);
    current() = std::move(clipboard);
}

std::shared_ptr<Clipboard> installed_clipboard()
{
    std::lock_guard lock(g_mutex);
    // A copy of the shared pointer, which keeps this clipboard alive for the caller after a later
    // installation.
    return current();
}

}  // namespace ombri::platform
