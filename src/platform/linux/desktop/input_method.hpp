// The input method of the page's text fields: the one GTK picks as it would for any of its own
// fields (GTK_IM_MODULE, the GTK settings, else its default for the locale), its client window
// the toplevel's.
//
// WebKit's own context gives the input method the view's window, and GTK's XIM module, its
// default under a Chinese, Japanese, Korean or Thai locale, asks that window for its X window
// at the first focus of a field, which turns it from one GTK draws into the toplevel into one of
// its own. Without compositing the engine paints the page into the toplevel only: the new child
// window covers it with the picture it was made from, and the window no longer repaints. The
// toplevel has its X window from the start, so giving it to the input method changes nothing on
// screen, and every input method (XIM, IBus, Fcitx or GTK's own) still gets the keys.
#pragma once

#include "layer/foundation.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace ombri::platform::desktop {

// Gives `view` such a context; from then on the view holds it.
void use_toplevel_input_method(WebKitWebView* view);

}  // namespace ombri::platform::desktop
