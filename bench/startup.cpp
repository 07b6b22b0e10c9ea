// Start-up time: from starting a program to its first window mapped on the X
// display, watched from outside through the X server, so the programs need no
// hooks. Each program is started the same way, in turn, nine rounds; prints
// medians, and the first program's per-round ratio to each of the others.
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
    // The programs in turn, round after round, so that whatever else the
    // machine does falls on all alike; the first is compared with each other
    // within each round.
    const int programs = argc - 1;
    std::vector<std::vector<double>> times(static_cast<size_t>(programs));
    for (int p = 1; p < argc; ++p)
        startOnce(x, argv[p]); // warm the file cache
    for (int round = 0; round < 9; ++round)
        for (int p = 1; p < argc; ++p)
            times[size_t(p - 1)].push_back(startOnce(x, argv[p]));
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    for (int p = 0; p < programs; ++p) {
        const auto [low, high] = std::minmax_element(times[size_t(p)].begin(), times[size_t(p)].end());
        std::printf("%-44s %8.1f ms (median of 9; min %.1f, max %.1f)\n", argv[p + 1], median(times[size_t(p)]), *low,
                    *high);
    }
    for (int p = 1; p < programs; ++p) {
        std::vector<double> ratios;
        for (size_t round = 0; round < times[0].size(); ++round)
            ratios.push_back(times[0][round] / times[size_t(p)][round]);
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("ratio to %-35s %8.3f x  (rounds 9, min %.3f, max %.3f)\n", argv[p + 1], median(ratios), *low,
                    *high);
    }
    xcb_disconnect(x);
    return 0;
}
