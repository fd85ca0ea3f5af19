// Closes a top-level window as a window manager's close button does (WM_DELETE_WINDOW) and
// prints what its program does with it, as seen from the root window: "iconified" when it asks
// to be minimised (WM_CHANGE_STATE to IconicState), "hidden" when it unmaps the window, and
// "nothing" when neither happens within ten seconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    // A minimise request goes to the root window, for the window manager; without one on
    // this display, whoever listens there sees it.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSelectInput(display, window, StructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);

    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = protocols;
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const char* seen = "nothing";
    while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
            seen = "iconified";
            break;
        }
        if (event.type == UnmapNotify && event.xunmap.window == window) {
            seen = "hidden";
            break;
        }
    }
    std::printf("%s\n", seen);
    XCloseDisplay(display);
    return 0;
}
