// The desktop shell on Linux: a GTK 3 window with a WebKitGTK view serving the embedded front
// end, a StatusNotifierItem tray icon, single instance through GApplication, libnotify
// notifications, the GTK clipboard and the GIO opener. No GTK type leaves the .cpp files.
#pragma once

#include "layer/foundation.hpp"

#include <memory>

#include "platform/desktop_shell.hpp"

namespace ombri::platform::desktop {

// Whether a WebDriver session (WebKitGTK's WebKitWebDriver) may drive the main window's view.
enum class Automation { Off, Allowed };

std::unique_ptr<DesktopShell> make_gtk_shell(Automation automation = Automation::Off);

}  // namespace ombri::platform::desktop
