// Start-up time: from starting a program to its first window mapped on the X
// display, watched from outside through the X server, so the programs need no
// hooks. Each program is started the same way, several times; prints medians.
//
//   dynform-startup PROGRAM [PROGRAM...]     (DISPLAY must be set)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
double startOnce(xcb_connection_t* x, const char* program)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    double elapsed = -1;
    const int fd = xcb_get_file_descriptor(x);
    while (elapsed < 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (!map->override_redirect)
                    elapsed = std::chrono::duration<double, std::milli>(clock::now() - start).count();
            }
            free(event);
        }
        if (elapsed >= 0)
            break;
        if (std::chrono::duration<double>(clock::now() - start).count() > 20)
            break; // never shown
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{0, 20000};
        select(fd + 1, &set, nullptr, nullptr, &wait);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return elapsed;
}
} // namespace

int main(int argc, char* argv[])
{
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "dynform-startup: cannot open the X display\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    for (int p = 1; p < argc; ++p) {
        std::vector<double> times;
        startOnce(x, argv[p]); // warm the file cache
        for (int i = 0; i < 9; ++i)
            times.push_back(startOnce(x, argv[p]));
        std::sort(times.begin(), times.end());
        std::printf("%-40s %10.1f ms (median of 9; min %.1f, max %.1f)\n", argv[p], times[4], times.front(),
                    times.back());
    }
    xcb_disconnect(x);
    return 0;
}
