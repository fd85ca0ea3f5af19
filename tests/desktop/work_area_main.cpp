// Publishes a work area on the display's root window as a window manager with a panel does:
// _NET_WORKAREA with X, Y, WIDTH and HEIGHT, named in _NET_SUPPORTED, and the root window as the
// manager's check window. Prints "ready" once they are set, and stays connected until it is
// ended: an X server that its last client leaves resets, and the properties go with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    const auto set = [&](const char* name, Atom type, const void* data, int count) {
        XChangeProperty(display, root, XInternAtom(display, name, False), type, 32, PropModeReplace,
                        static_cast<const unsigned char*>(data), count);
    };
    long area[4];
    for (int i = 0; i < 4; ++i)
        area[i] = std::strtol(argv[i + 1], nullptr, 10);
    const long check = static_cast<long>(root);
    const long supported = static_cast<long>(XInternAtom(display, "_NET_WORKAREA", False));
    set("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check, 1);
    set("_NET_SUPPORTED", XA_ATOM, &supported, 1);
    set("_NET_WORKAREA", XA_CARDINAL, area, 4);
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
