// Test tool: finds the X window named NAME on the display and reports its
// size, or asks it to close as a window manager's close button does.
//
//   plimo-x-window NAME size    prints "WIDTHxHEIGHT", or "none"
//   plimo-x-window NAME close   sends WM_DELETE_WINDOW; prints "closed" or "none"
//   plimo-x-window NAME colours prints how many distinct colours the window
//                               shows (up to 256), or "none": a painted page
//                               shows many, a blank one one or two
//   plimo-x-window NAME id      prints the window's id ("0x..."), or "none",
//                               for tools that take one (import -window)
//   plimo-x-window NAME minsize prints the smallest size the window asks a
//                               window manager for ("WIDTHxHEIGHT", "0x0"
//                               when it asks none)
//   plimo-x-window NAME resize WIDTHxHEIGHT
//                               resizes it as a window manager would;
//                               prints "resized"
//   plimo-x-window NAME rightclick X Y
//                               presses and releases the right button at
//                               X,Y inside the window (XTest); "clicked"
//   plimo-x-window NAME escape  presses and releases Escape; "pressed"
//   plimo-x-window NAME popups  prints how many pop-up windows (menus,
//                               tooltips: mapped, override-redirect) the
//                               display shows; a window wholly off the
//                               screen is not shown (the toolkit keeps one
//                               at -100,-100 to hold a menu's grab)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

Window find_named(Display* display, Window at, const std::string& name, int depth)
{
    char* title = nullptr;
    if (XFetchName(display, at, &title) && title) {
        const bool match = name == title;
        XFree(title);
        if (match) return at;
    }
    if (depth > 4) return 0;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, at, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) found = find_named(display, children[i], name, depth + 1);
    if (children) XFree(children);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: plimo-x-window NAME size|close|colours|id|minsize|popups|escape|"
                             "resize WxH|rightclick X Y\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "plimo-x-window: cannot open the display\n");
        return 1;
    }
    const Window window = find_named(display, DefaultRootWindow(display), argv[1], 0);
    if (!window) {
        std::printf("none\n");
        XCloseDisplay(display);
        return 0;
    }
    const std::string action = argv[2];
    if (action == "popups") {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        int popups = 0;
        const int screen_width = DisplayWidth(display, DefaultScreen(display));
        const int screen_height = DisplayHeight(display, DefaultScreen(display));
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(display, children[i], &attributes) || !attributes.override_redirect ||
                    attributes.map_state != IsViewable || attributes.width <= 1 || attributes.height <= 1)
                    continue;
                const bool on_screen = attributes.x + attributes.width > 0 && attributes.y + attributes.height > 0 &&
                                       attributes.x < screen_width && attributes.y < screen_height;
                if (on_screen) ++popups;
            }
            if (children) XFree(children);
        }
        std::printf("%d\n", popups);
    } else if (action == "minsize") {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize))
            std::printf("%dx%d\n", hints.min_width, hints.min_height);
        else
            std::printf("0x0\n");
    } else if (action == "resize" && argc == 4) {
        unsigned width = 0;
        unsigned height = 0;
        if (std::sscanf(argv[3], "%ux%u", &width, &height) != 2) return 2;
        XResizeWindow(display, window, width, height);
        XSync(display, False);
        std::printf("resized\n");
    } else if (action == "rightclick" && argc == 5) {
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), std::atoi(argv[3]), std::atoi(argv[4]),
                              &x, &y, &child);
        XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
        XTestFakeButtonEvent(display, 3, True, CurrentTime);
        XTestFakeButtonEvent(display, 3, False, CurrentTime);
        XSync(display, False);
        std::printf("clicked\n");
    } else if (action == "escape") {
        const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
        XTestFakeKeyEvent(display, escape, True, CurrentTime);
        XTestFakeKeyEvent(display, escape, False, CurrentTime);
        XSync(display, False);
        std::printf("pressed\n");
    } else if (std::strcmp(argv[2], "id") == 0) {
        std::printf("0x%lx\n", static_cast<unsigned long>(window));
    } else if (std::strcmp(argv[2], "size") == 0) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        std::printf("%dx%d\n", attributes.width, attributes.height);
    } else if (std::strcmp(argv[2], "colours") == 0) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        XImage* image = attributes.map_state == IsViewable
                            ? XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)
                            : nullptr;
        std::set<unsigned long> seen;
        for (int y = 0; image && y < attributes.height && seen.size() < 256; y += 2)
            for (int x = 0; x < attributes.width && seen.size() < 256; x += 2) seen.insert(XGetPixel(image, x, y));
        if (image) XDestroyImage(image);
        std::printf("%zu\n", seen.size());
    } else {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        std::printf("closed\n");
    }
    XCloseDisplay(display);
    return 0;
}
