// SPDX-License-Identifier: MIT
#include "tool_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QEL_VERSION
#error "QEL_VERSION comes from the build"
#endif

namespace qel_tools {

namespace {

// Gives command-line tools their shared plumbing: messages on stderr, wording for option and
// number errors, waits that stop signals can end, monotonic time arithmetic and repair of the
// standard streams. The handler only stores the signal number, and the waits check it on entry and
// swap in g_wait_mask while they block. For that to work, install_stop_signals() has to run before
// the first wait. Deadlines are absolute times on the monotonic clock, turned into a remaining
// time just before each wait.
const char *g_program = "qel";
// Nothing resets this, so once a stop signal is caught, each later wait returns at once.
volatile std::sig_atomic_t g_stop_signal = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t g_wait_mask; // the mask while waiting: the stop signals let through

void on_stop_signal(int sig) { g_stop_signal = sig; }

// An err of 0 means there is no system error to append. Text beyond 1023 bytes is cut off by
// vsnprintf.
void vreport(int err, const char *format, va_list args) {
    // One fprintf per message, so that messages stay whole lines.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (err != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", g_program, text, std::strerror(err));
    } else {
        std::fprintf(stderr, "%s: %s\n", g_program, text);
    }
}

} // namespace

// Keeps the pointer, not a copy, so the string must outlive every later message.
void set_program_name(const char *name) { g_program = name; }

const char *program_name() { return g_program; }

void report(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(0, format, args);
    va_end(args);
}

void report_errno(int err, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(err, format, args);
    va_end(args);
}

void usage_error(const std::string &what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program, what.c_str(),
                 g_program);
    std::exit(kExitUsage);
}

// Relies on optopt and optind as getopt_long just left them, so call it before parsing goes on.
// The longopts array must end with an entry whose name is null.
std::string option_error(int c, const option *longopts, int argc, char *const *argv) {
    const option *named = nullptr;
    for (const option *o = longopts; o->name != nullptr; ++o) {
        if (o->val == optopt) named = o;
    }
    if (c == ':') {
        const std::string name = named != nullptr ? std::string("--") + named->name
                                                  : "-" + shown_line(std::string(1, static_cast<char>(optopt)));
        return "option " + name + " needs a value";
    }
    // glibc leaves optopt at a long option's value when it was given a
    // value it takes none of, at the unknown character for a short
    // option, and at 0 for an unknown long option.
    if (named != nullptr) return std::string("option --") + named->name + " takes no value";
    if (optopt != 0) return "invalid option '-" + shown_line(std::string(1, static_cast<char>(optopt))) + "'";
    // An unknown long option has already been stepped over, so it sits at optind - 1. The index is
    // held below argc, and index 0, the program name, is never shown as the bad option.
    const int at = optind - 1 < argc ? optind - 1 : argc - 1;
    return "invalid option '" + shown_line(at > 0 ? argv[at] : "") + "'";
}

void print_version() { std::printf("%s (qel_driver) %s\n", g_program, QEL_VERSION); }

// Compares by value, so "09600" finds the 9600 entry.
const Rate *find_rate(std::string_view text) {
    uint64_t bps = 0;
    if (!parse_decimal(text, 100000000, bps)) return nullptr;
    for (const Rate &r : kRates) {
        if (static_cast<uint64_t>(r.bps) == bps) return &r;
    }
    return nullptr;
}

std::string rate_list() {
    std::string list;
    for (const Rate &r : kRates) {
        if (!list.empty()) list += ", ";
        list += std::to_string(r.bps);
    }
    return list;
}

std::string bad_rate_message(const char *option, std::string_view text) {
    return std::string(option) + " '" + std::string(text) + "' is not a rate of the line; use one of " +
           rate_list();
}

// max_shown counts input bytes, not output characters: one byte can grow to four, as 0x1b becomes
// \x1b. Quotes and backslashes are escaped too, so the result can stand between quotes.
std::string shown_line(std::string_view line, std::size_t max_shown) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < max_shown; ++i) {
        // Unsigned, so that bytes from 0x80 up give a valid index into kHex after the shift.
        const auto c = static_cast<unsigned char>(line[i]);
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\0':
            out += "\\0";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0x0f];
            }
        }
    }
    if (line.size() > max_shown) out += "...";
    return out;
}

bool parse_decimal(std::string_view text, uint64_t max, uint64_t &out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // With max 255 and v at 25, a digit 5 passes since (255 - 5) / 10 is 25, but a digit 6
        // gives 24 and is refused. Testing before multiplying keeps v from overflowing.
        if (v > (max - digit) / 10) return false; // v * 10 + digit would pass max
        v = v * 10 + digit;
    }
    // Written only on success; a refused text leaves out as it was.
    out = v;
    return true;
}

void install_stop_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t stop;
    sigemptyset(&stop);
    for (const int sig : kStopSignals) sigaddset(&stop, sig);
    sigset_t old;
    // Blocking comes before the handlers go in, so a signal arriving during setup stays pending
    // until the first wait.
    sigprocmask(SIG_BLOCK, &stop, &old);
    g_wait_mask = old;

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kStopSignals) {
        struct sigaction before {};
        sigaction(sig, nullptr, &before);
        if (before.sa_handler == SIG_IGN) continue; // nohup and the like: keep it ignored
        sigaction(sig, &sa, nullptr);
        // Removed even if the mask inherited at start had it blocked, or the waits could never be
        // interrupted by it.
        sigdelset(&g_wait_mask, sig);
    }
}

int stop_signal() { return g_stop_signal; }

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

namespace {

// Splits off whole seconds because ppoll rejects a nanosecond part of a full second or more: 1500
// ms becomes 1 s and 500000000 ns.
timespec ms_to_timespec(long ms) { return timespec{ms / 1000, (ms % 1000) * 1000000L}; }

} // namespace

int wait_for(int fd, short events, long timeout_ms, short &revents) {
    // A signal caught in an earlier wait will not interrupt this one, so it is reported here in
    // the same form as an interrupted ppoll. revents is left untouched in that case.
    if (g_stop_signal != 0) {
        errno = EINTR;
        return -1;
    }
    pollfd pfd{fd, events, 0};
    const timespec limit = ms_to_timespec(timeout_ms < 0 ? 0 : timeout_ms);
    const int n = ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &limit, &g_wait_mask);
    revents = pfd.revents;
    return n;
}

int wait_any(pollfd *fds, nfds_t count, const timespec *deadline) {
    if (g_stop_signal != 0) {
        errno = EINTR;
        return -1;
    }
    timespec wait{};
    if (deadline != nullptr) {
        const int64_t left = ns_between(monotonic_now(), *deadline);
        // A deadline already past leaves the wait at zero, so ppoll checks the descriptors once
        // without blocking.
        if (left > 0) wait = timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    }
    return ppoll(fds, count, deadline == nullptr ? nullptr : &wait, &g_wait_mask);
}

bool sleep_until(const timespec &deadline) {
    for (;;) {
        if (g_stop_signal != 0) return false;
        const int64_t left = ns_between(monotonic_now(), deadline);
        if (left <= 0) return true;
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        // The result can be ignored: the loop rechecks the signal and the clock, so an early
        // wake-up just sleeps for what is left.
        ppoll(nullptr, 0, &wait, &g_wait_mask);
    }
}

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Accepts negative ns and keeps tv_nsec within 0 to 999999999. Taking 500000000 ns from 5 s
// 200000000 ns gives -300000000, which the borrow turns into 4 s 700000000 ns.
timespec add_ns(timespec t, int64_t ns) {
    const int64_t total = static_cast<int64_t>(t.tv_nsec) + ns % 1000000000;
    t.tv_sec += static_cast<time_t>(ns / 1000000000 + total / 1000000000);
    t.tv_nsec = static_cast<long>(total % 1000000000);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        t.tv_sec -= 1;
    }
    return t;
}

// Negative when to is the earlier time. The nanosecond difference may be negative by itself: from
// 1.9 s to 2.1 s is 1000000000 - 800000000 = 200000000.
int64_t ns_between(const timespec &from, const timespec &to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000000 + (to.tv_nsec - from.tv_nsec);
}

#if defined(__x86_64__) || defined(__aarch64__)
bool file_status(const char *path, struct stat &out) { return syscall(SYS_newfstatat, AT_FDCWD, path, &out, 0) == 0; }
bool file_status(int number, struct stat &out) { return syscall(SYS_fstat, number, &out) == 0; }
#else
bool file_status(const char *path, struct stat &out) { return stat(path, &out) == 0; }
bool file_status(int number, struct stat &out) { return fstat(number, &out) == 0; }
#endif

bool descriptor_open(int n) { return fcntl(n, F_GETFD) != -1 || errno != EBADF; }

unsigned fill_standard_descriptors() {
    unsigned closed = 0;
    // Must go upwards, since open() takes the lowest free number. With 0 and 2 closed, the result
    // is 1 | 4 = 5.
    for (int n = 0; n <= 2; ++n) {
        if (descriptor_open(n)) continue;
        closed |= 1U << n;
        // The lowest free number is n itself.
        const int null = open("/dev/null", n == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != n) close(null);
    }
    return closed;
}

int flush_stdout(int known_cause) {
    // Cleared so that a nonzero value afterwards comes from this flush. The stream's error flag
    // can be set by an earlier write while this flush succeeds; then known_cause or EIO keeps the
    // failure from being returned as 0.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        if (errno != 0) return errno;
        return known_cause != 0 ? known_cause : EIO;
    }
    return 0;
}

} // namespace qel_tools
