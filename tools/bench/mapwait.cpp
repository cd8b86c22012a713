// Starts a program and reports, in milliseconds from the fork, when its first
// top-level window was mapped and when that window first showed something
// drawn, then the program's resident memory one second after mapping:
//   mapwait PROGRAM [ARGS...]   ->   "<mapped ms> <painted ms> <VmRSS kB>"
// Needs an X server without a window manager in $DISPLAY (Xvfb), so that the
// program's own window is the one mapped under the root.
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One pixel of the window as the server holds it; 0xffffffff if unreadable.
std::uint32_t pixelAt(xcb_connection_t *c, xcb_window_t w, int x, int y)
{
    xcb_get_image_reply_t *r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
        nullptr);
    if (!r)
        return 0xffffffffu;
    std::uint32_t v = 0;
    const int len = xcb_get_image_data_length(r);
    std::memcpy(&v, xcb_get_image_data(r), std::size_t(len < 4 ? len : 4));
    std::free(r);
    return v;
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mapwait PROGRAM [ARGS...]\n");
        return 2;
    }
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "mapwait: no X server in DISPLAY\n");
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    // A round trip, so that the server watches the root before the child runs.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("mapwait: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }

    xcb_window_t window = 0;
    while (xcb_generic_event_t *e = xcb_wait_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto *m = reinterpret_cast<xcb_map_notify_event_t *>(e);
            if (!m->override_redirect)
                window = m->window;
        }
        std::free(e);
        if (window)
            break;
    }
    const Clock::time_point mapped = Clock::now();
    if (!window) {
        std::fprintf(stderr, "mapwait: lost the X server\n");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 2;
    }

    // A freshly mapped window holds no content of its own yet; the first
    // flush of the program's backing store changes the pixel near its corner.
    const std::uint32_t blank = pixelAt(c, window, 5, 5);
    Clock::time_point painted = mapped;
    while (pixelAt(c, window, 5, 5) == blank) {
        painted = Clock::now();
        if (painted - mapped > std::chrono::seconds(5)) {
            std::fprintf(stderr, "mapwait: nothing drawn within 5 s\n");
            break;
        }
    }
    painted = Clock::now();

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss = residentKb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    xcb_disconnect(c);
    std::printf("%.1f %.1f %ld\n", msBetween(started, mapped), msBetween(started, painted), rss);
    return 0;
}
