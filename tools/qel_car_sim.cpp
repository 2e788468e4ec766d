// qel-car-sim: the controller's end of the line, for work without a car.
//
// Creates a pseudo-terminal set up like the real line, prints the path an
// application should open, and decodes every frame that arrives.

#include "frame_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char *kUsage =
    "usage: qel-car-sim [--link PATH] [--frames N] [--idle-ms N]";

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
    std::string link;
    long frames = -1;  // stop after this many frames; -1: never
    long idle_ms = -1; // stop after this long without input; -1: never
};

[[noreturn]] void usage_error(const char *what, const char *arg) {
    std::fprintf(stderr, "qel-car-sim: %s%s%s (%s)\n", what, arg ? ": " : "", arg ? arg : "", kUsage);
    std::exit(2);
}

long parse_count(const char *option, const char *text) {
    if (text == nullptr) usage_error("missing value for", option);
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) usage_error("not a count", text);
    return v;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--link") {
            if (value == nullptr) usage_error("missing value for", "--link");
            o.link = value;
            ++i;
        } else if (arg == "--frames") {
            o.frames = parse_count("--frames", value);
            ++i;
        } else if (arg == "--idle-ms") {
            o.idle_ms = parse_count("--idle-ms", value);
            ++i;
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s\n", kUsage);
            std::exit(0);
        } else {
            usage_error("unknown argument", argv[i]);
        }
    }
    return o;
}

// The line as the library sets it up: raw, 8N1, 115200.
void configure_like_the_line(int slave) {
    termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CLOCAL | CREAD | CS8;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

int main(int argc, char **argv) {
    const Options opt = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    int master = -1;
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "qel-car-sim: openpty: %s\n", std::strerror(errno));
        return 2;
    }
    // Holding the slave open keeps the line up between applications: the
    // master would otherwise read EIO each time one closes the port.
    configure_like_the_line(slave);

    if (!opt.link.empty() && symlink(name, opt.link.c_str()) != 0) {
        std::fprintf(stderr, "qel-car-sim: cannot link %s: %s\n", opt.link.c_str(), std::strerror(errno));
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::printf("listening on %s\n", name);

    qel_tools::FrameReader reader;
    uint64_t number = 0;
    auto report = [&number](const std::vector<qel_tools::Frame> &frames) {
        for (const auto &f : frames) {
            std::printf("%s\n", qel_tools::describe(++number, f).c_str());
        }
    };

    long last_input = now_ms();
    uint8_t chunk[4096];
    while (!g_stop && (opt.frames < 0 || static_cast<long>(reader.frames()) < opt.frames)) {
        int timeout = -1;
        if (opt.idle_ms >= 0) {
            const long left = opt.idle_ms - (now_ms() - last_input);
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        }
        pollfd pfd{master, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "qel-car-sim: poll: %s\n", std::strerror(errno));
            break;
        }
        if (ready == 0) continue; // the idle check above ends the loop
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::fprintf(stderr, "qel-car-sim: read: %s\n", std::strerror(errno));
            break;
        }
        last_input = now_ms();
        report(reader.feed(chunk, static_cast<std::size_t>(n)));
    }
    report(reader.finish());
    std::printf("%s\n", qel_tools::summary(reader).c_str());

    if (!opt.link.empty()) {
        // Remove the link only if it is still ours.
        char target[sizeof name];
        const ssize_t len = readlink(opt.link.c_str(), target, sizeof target - 1);
        if (len >= 0 && std::strncmp(target, name, static_cast<std::size_t>(len)) == 0 &&
            name[len] == '\0') {
            unlink(opt.link.c_str());
        }
    }
    close(slave);
    close(master);
    return reader.bad() == 0 ? 0 : 1;
}
