// The tray icon as a StatusNotifierItem on the session bus, with its menu over dbusmenu. The
// desktop's tray host shows it; a click of the primary button reaches us as Activate (the item
// is not a menu), the secondary button opens the menu, and the tooltip carries the title.
#pragma once

#include "layer/foundation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/desktop_shell.hpp"

namespace ombri::platform::desktop {

class StatusNotifierItem {
public:
    struct Callbacks {
        std::function<void()> on_activate;
        std::function<void(std::string_view item_id)> on_menu;
    };

    // `png_icon` is the default icon; an empty or unreadable one gives a transparent 1x1 icon.
    // Runs on the main thread; the callbacks run there too.
    static Expected<std::unique_ptr<StatusNotifierItem>, std::string> create(const TraySpec& spec,
                                                                             std::span<const std::uint8_t> png_icon,
                                                                             Callbacks callbacks);
    ~StatusNotifierItem();

    // Whether a tray host shows the icon: the watcher is on the bus and reports a registered
    // host. False until the watcher has answered; follows the host coming and going.
    bool host_present() const;
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ombri::platform::desktop
