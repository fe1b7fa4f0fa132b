// The standalone app cannot run without an X display, and the GUI library
// crashes when it finds none. Checked before anything else starts, so the
// user gets one clear line and a failing exit status instead.

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace
{
constexpr int kNoDisplayExitStatus = 2;

[[noreturn]] void exitWithoutDisplay(const char* reason)
{
    std::fprintf(stderr, "TOLV needs a graphical display to run: %s\n", reason);
    std::fflush(stderr);
    std::_Exit(kNoDisplayExitStatus);
}

// Opens and closes a connection through libX11 as the GUI library would.
bool displayOpens(const char* name)
{
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr)
        return true; // no way to check here; the GUI library reports its own error
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    bool opened = true;
    if (open != nullptr && close != nullptr)
    {
        void* display = open(name);
        opened = display != nullptr;
        if (display != nullptr)
            close(display);
    }
    dlclose(x11);
    return opened;
}

__attribute__((constructor)) void requireDisplay()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        exitWithoutDisplay("DISPLAY is not set (start it from a desktop session, or under Xvfb)");
    if (!displayOpens(display))
        exitWithoutDisplay("cannot open the display named by DISPLAY");
}
} // namespace
