// SPDX-License-Identifier: MIT
// The board's guest side: one case against the library on a real kernel
// serial driver. Findings go to standard error (the console), one line each:
//   guest: ok|FAIL|figure DEVICE CASE: what
// Standard output carries the library's own trace and is not read.
//
//   qel_board_guest CASE DEVICE [DEVICE2]
// QEL_BOARD_BINDIR names where qel-send is (the frames case runs it).
// Exit status: the number of failures, so 0 means everything held.

#include "plan.h"
#include "qel_racecar_driver.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace qel_board;

namespace {

// report() puts g_device and g_case in front of each line it prints, and main sets both from the
// command line before a case runs. In a two-line case the prefix still names the first device, so
// a message about the other one has to name it in its own text.
const char *g_device = "?";
const char *g_device2 = nullptr; // the second line, for the cases that drive two
const char *g_case = "?";
// fail() raises this and nothing lowers it. It becomes the exit status, and case_reconnect also
// reads it to decide whether its closing ok line is due.
int g_failures = 0;

// The message is cut at 1023 characters before it is printed. The line goes to stderr, so a
// Capture open on STDERR_FILENO would take it in; such a capture has to be finished before
// anything is reported.
void report(const char *kind, const char *format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "guest: %s %s %s: %s\n", kind, g_device, g_case, text);
}

__attribute__((format(printf, 1, 2))) void ok(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("ok", format, args);
    va_end(args);
}

// Counts the failure and returns to the caller. Whether the case stops there is up to the case, so
// one run can add several to the count.
__attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("FAIL", format, args);
    va_end(args);
    ++g_failures;
}

// Prints a measurement and leaves g_failures alone, so a figure cannot change the exit status.
__attribute__((format(printf, 1, 2))) void figure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("figure", format, args);
    va_end(args);
}

// The monotonic clock is not moved by someone setting the date, so differences between two
// readings are real elapsed time.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The target is an absolute time, so a sleep cut short by a signal resumes towards the same moment
// and does not stretch. A time already past returns at once, which lets a late caller catch up.
// clock_nanosleep hands back the error number itself and does not set errno.
void sleep_until_ns(int64_t when) {
    timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Newlines and blanks made visible, for messages about printed text.
std::string shown(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// What a call prints on standard output or standard error, taken from the
// stream's descriptor and handed back as text.
class Capture {
public:
    // The flush comes first so that text already buffered goes to the old destination and not into
    // the capture. The file is unlinked while open, so it lives on through file_ alone and
    // vanishes when that is closed. The redirection is of the descriptor itself, so a child forked
    // during the capture writes into the same file.
    explicit Capture(int stream) : stream_(stream) {
        flush();
        char name[] = "/tmp/capture-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(stream_);
        dup2(file_, stream_);
    }
    // A copy would restore and close the same two descriptors a second time.
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture() { finish(); }

    // Ends the capture and returns the text. It may be called again: file_ is -1 by then, so a
    // later call, the destructor's included, returns the stored text and touches no descriptor.
    std::string finish() {
        if (file_ < 0) {
            return text_;
        }
        // Text still in the stdio buffer has to reach the file before the descriptor is switched
        // back, or it would come out on the real stream and be missing from the result.
        flush();
        dup2(saved_, stream_);
        close(saved_);
        char buf[4096];
        ssize_t n;
        // Writing through the duplicate moved the shared file offset to the end, so reading has to
        // start with a rewind.
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0) {
            text_.append(buf, static_cast<std::size_t>(n));
        }
        close(file_);
        file_ = -1;
        return text_;
    }

private:
    void flush() const { std::fflush(stream_ == STDOUT_FILENO ? stdout : stderr); }

    int stream_;
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

// The B constants are codes and need not equal the rate in bits per second, hence the explicit
// mapping. A rate outside this list gives B0, which settings_differ then expects to find on the
// line.
speed_t rate_code(int rate) {
    switch (rate) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 38400: return B38400;
    case 115200: return B115200;
    case 460800: return B460800;
    default: return B0;
    }
}

// The way back from a code to a rate, used for messages. The table rates are tried first, then
// other common ones a line may be found at. A code in neither list gives -1.
int rate_of(speed_t code) {
    for (int rate : kTableRates) {
        if (rate_code(rate) == code) return rate;
    }
    const speed_t others[] = {B0, B300, B1200, B19200, B57600, B230400, B921600};
    // Matched to others by position, so the two arrays must keep the same order and length.
    const int values[] = {0, 300, 1200, 19200, 57600, 230400, 921600};
    for (std::size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
        if (others[i] == code) return values[i];
    }
    return -1;
}

// start_port wants exactly this text. run_tool wants it as a beginning, because qel-send may print
// more after it. The blank before the first newline is part of the match.
const char *kStartupLines = "Open Serial port success! \nfcntl=0\nset done!\n";

// qel_racecar_init with its three lines checked; true when the port is up.
bool start_port(int rate, const char *device) {
    Capture out(STDOUT_FILENO);
    const int rc = qel_racecar_init(rate, device);
    const std::string text = out.finish();
    // The return value is judged before the text, and a return of 0 with other text still fails.
    // After success the library's global fd is the port just opened, which is what the cases go on
    // to use.
    if (rc != 0) {
        fail("qel_racecar_init(%d, \"%s\") returned %d (printed \"%s\")", rate, device, rc,
             shown(text).c_str());
        return false;
    }
    if (text != kStartupLines) {
        fail("qel_racecar_init(%d) printed \"%s\", expected \"%s\"", rate, shown(text).c_str(),
             shown(kStartupLines).c_str());
        return false;
    }
    return true;
}

// What differs between the line's settings now and the ones asked for;
// empty when they agree.
std::string settings_differ(int port, const LineSetting &want) {
    termios t;
    if (tcgetattr(port, &t) != 0) {
        return std::string("tcgetattr failed: ") + std::strerror(errno);
    }
    // Each mismatch adds a piece that begins with a blank, so callers print the result straight
    // after a colon. Several mismatches can appear in one message.
    std::string out;
    char part[96];
    const speed_t code = rate_code(want.rate);
    // termios holds the output and input rates separately, and a line with just one of them right
    // does not count as set.
    if (cfgetospeed(&t) != code || cfgetispeed(&t) != code) {
        std::snprintf(part, sizeof part, " rate out %d in %d (asked %d);", rate_of(cfgetospeed(&t)),
                      rate_of(cfgetispeed(&t)), want.rate);
        out += part;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    // Any bit count other than 7 is looked for as CS8.
    const tcflag_t want_size = want.bits == 7 ? CS7 : CS8;
    if (size != want_size) {
        std::snprintf(part, sizeof part, " CSIZE %s (asked CS%d);",
                      size == CS5 ? "CS5" : size == CS6 ? "CS6" : size == CS7 ? "CS7" : "CS8", want.bits);
        out += part;
    }
    const bool parenb = (t.c_cflag & PARENB) != 0;
    const bool parodd = (t.c_cflag & PARODD) != 0;
    // PARODD has a meaning only while PARENB is on, so it is compared only then. For 'N' a
    // leftover PARODD passes; for 'E' the line must read PARENB 1 and PARODD 0, for 'O' both must
    // be 1.
    if (parenb != (want.parity != 'N') || (parenb && parodd != (want.parity == 'O'))) {
        std::snprintf(part, sizeof part, " PARENB %d PARODD %d (asked parity %c);", parenb, parodd,
                      want.parity);
        out += part;
    }
    const bool cstopb = (t.c_cflag & CSTOPB) != 0;
    if (cstopb != (want.stop == 2)) {
        std::snprintf(part, sizeof part, " CSTOPB %d (asked %d stop bits);", cstopb, want.stop);
        out += part;
    }
    return out;
}

std::string setting_name(const LineSetting &s) {
    char text[64];
    std::snprintf(text, sizeof text, "set_opt(fd, %d, %d, '%c', %d)", s.rate, s.bits, s.parity, s.stop);
    return text;
}

// --- cases ----------------------------------------------------------------------

// Runs qel-send as a user would; true when it exits 0 after a good start-up.
bool run_tool(const char *device) {
    // An empty variable counts as unset and selects the default directory.
    const char *bindir = std::getenv("QEL_BOARD_BINDIR");
    const std::string tool = std::string(bindir != nullptr && *bindir ? bindir : "/opt/qel/bin") + "/qel-send";
    std::vector<std::string> args{tool, "--rate", "115200", device};
    for (int i = 0; i < kToolFrames; ++i) {
        args.push_back(std::to_string(tool_pair(i).a));
        args.push_back(std::to_string(tool_pair(i).b));
    }
    // argv points into the strings held by args, so args must not be changed or destroyed before
    // the exec. The null pointer marks the end of the list for execv.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Opened before the fork so that the child inherits the redirected standard output. Its
    // constructor also empties the stdout buffer, so the child starts with no copy of pending
    // text.
    Capture out(STDOUT_FILENO);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        std::fprintf(stderr, "guest: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // _exit leaves without running the parent's exit handlers or flushing copies of its stdio
        // buffers. The status 127 then shows up in the failure message.
        _exit(127);
    }
    int status = 0;
    // The child has to be gone before the capture is finished, or the text could be read back
    // before all of it was written.
    waitpid(pid, &status, 0);
    const std::string text = out.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("%s exited with status %d", tool.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    if (text.compare(0, std::strlen(kStartupLines), kStartupLines) != 0) {
        fail("%s began with \"%s\"", tool.c_str(), shown(text.substr(0, 80)).c_str());
        return false;
    }
    ok("%s sent %d frames", tool.c_str(), kToolFrames);
    return true;
}

// Opens the port afresh at each planned rate, sends that rate's frames and compares each check
// byte with the plan's. A failed start-up ends the case, qel-send's turn included. Wrong check
// bytes are counted and reported once per rate, and the next rate still runs.
void case_frames() {
    for (int r = 0; r < kFrameRateCount; ++r) {
        if (!start_port(kFrameRates[r], g_device)) return;
        int bad_checks = 0;
        for (int i = 0; i < kFramesPerRate; ++i) {
            const Pair p = frame_pair(r, i);
            if (send_cmd(p.a, p.b) != frame_check(p)) ++bad_checks;
            // Emulated lines are not paced: keep well inside the driver's buffer.
            if (i % 10 == 9) tcdrain(fd);
        }
        // The last frames have to be out before the next round changes the rate, or they would
        // leave at the wrong speed.
        tcdrain(fd);
        if (bad_checks != 0) {
            fail("%d of %d send_cmd calls at %d returned a wrong check byte", bad_checks, kFramesPerRate,
                 kFrameRates[r]);
        } else {
            ok("start-up at %d, then %d frames sent", kFrameRates[r], kFramesPerRate);
        }
    }
    // The result is not needed here, because run_tool has already reported either way. This
    // process still has the port open while the tool uses it.
    run_tool(g_device);
}

void case_settings() {
    if (!start_port(115200, g_device)) return;
    int kept = 0;
    for (int k = 0; k < kSettingCount; ++k) {
        const LineSetting s = setting(k);
        const int rc = set_opt(fd, s.rate, s.bits, s.parity, s.stop);
        // A return of 0 is not enough: tcsetattr succeeds when any part of a request could be
        // made, so the settings are read back and compared one by one.
        const std::string differ = settings_differ(fd, s);
        if (rc != 0) {
            fail("%s returned %d", setting_name(s).c_str(), rc);
        } else if (!differ.empty()) {
            fail("%s returned 0 but the line reads back:%s", setting_name(s).c_str(), differ.c_str());
        } else {
            ++kept;
        }
        // The marker goes out under the settings just made, whether or not they passed the check,
        // so the bytes on the wire stay in step with k.
        const uint8_t marker = setting_marker(k);
        if (write(fd, &marker, 1) != 1) {
            fail("marker byte after %s not written: %s", setting_name(s).c_str(), std::strerror(errno));
        }
        // Without this wait the next set_opt could change the line while the marker is still
        // queued, and it would leave under the wrong settings.
        tcdrain(fd);
    }
    if (kept == kSettingCount) {
        ok("all %d settings returned 0 and read back as asked", kSettingCount);
    }
}

void case_refused_rate() {
    if (!start_port(115200, g_device)) return;
    int made = 0;
    for (int rate : kTableRates) {
        // The rate expected to be refused is tried on its own below, which is why made should
        // reach one less than the table's size.
        if (rate == 460800) continue;
        const LineSetting s{rate, 8, 'N', 1};
        const int rc = set_opt(fd, rate, 8, 'N', 1);
        const std::string differ = settings_differ(fd, s);
        if (rc != 0 || !differ.empty()) {
            fail("%s returned %d, read back:%s", setting_name(s).c_str(), rc, differ.empty() ? " as asked" : differ.c_str());
        } else {
            ++made;
        }
    }
    if (made == kTableRateCount - 1) ok("every rate up to 115200 is made and kept");

    // The loop leaves the line at whichever table rate came last. Going back to 115200 gives the
    // refused call a known starting point.
    set_opt(fd, 115200, 8, 'N', 1);
    // Both streams are captured because the error text must be on stderr and stdout must stay
    // empty. They are finished in reverse order, and before any fail() or ok(), whose lines would
    // otherwise end up inside the capture.
    Capture err(STDERR_FILENO);
    Capture out(STDOUT_FILENO);
    const int rc = set_opt(fd, 460800, 8, 'N', 1);
    const std::string printed = out.finish();
    const std::string errors = err.finish();
    termios t;
    tcgetattr(fd, &t);
    // The rate still running goes into the message and is not judged.
    const int running = rate_of(cfgetospeed(&t));
    const std::string want = "com set error: Invalid argument\n";
    if (rc != -1 || errors != want || !printed.empty()) {
        fail("set_opt(fd, 460800, 8, 'N', 1) returned %d, printed \"%s\" and on stderr \"%s\" "
             "(expected -1, nothing, \"%s\"); the line runs at %d",
             rc, shown(printed).c_str(), shown(errors).c_str(), shown(want).c_str(), running);
    } else {
        ok("460800 refused: -1 and \"%s\"; the line still runs at %d", shown(errors).c_str(), running);
    }
    // F_GETFD changes nothing and fails on a closed descriptor, so it shows whether fd is still
    // open.
    if (fcntl(fd, F_GETFD) == -1) fail("the port was closed after the refused rate");
}

// Indexed by signal number, 1 to 64 on Linux, with entry 0 unused. volatile sig_atomic_t is the
// type a handler may write while the main code reads it.
volatile sig_atomic_t g_signals[65];

void count_signal(int sig) {
    if (sig > 0 && sig < 65) ++g_signals[sig];
}

// Asks about the port without waiting, as the timeout is 0. A negative fd is tested first because
// poll skips such entries and would report no trouble. The kernel sets POLLHUP, POLLERR and
// POLLNVAL without being asked for them, and a failed poll counts as down too.
bool line_down() {
    if (fd < 0) return true;
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Descriptors this process holds on a USB serial node, the unplugged ones
// ("/dev/ttyUSB0 (deleted)") included.
std::vector<std::string> port_descriptors() {
    // The result is empty when /proc/self/fd cannot be opened, and case_replug then reports zero
    // descriptors as a failure.
    std::vector<std::string> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    // Reading the directory opens a descriptor of its own, which would otherwise be listed among
    // the process's.
    const int own = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char link[256];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        // readlink does not end the text with a null byte; the size passed above left room for
        // this one.
        link[n] = '\0';
        if (std::strncmp(link, "/dev/ttyUSB", 11) == 0) found.push_back(std::string(e->d_name) + " -> " + link);
    }
    closedir(dir);
    return found;
}

void case_replug() {
    // By default several of these signals would end or stop the process, so they are caught and
    // counted and the case can report them. The handlers are set without SA_RESTART, so a caught
    // signal can interrupt a sleep; sleep_until_ns deals with that.
    const int watched[] = {SIGHUP, SIGPIPE, SIGIO, SIGURG, SIGXFSZ, SIGTTOU, SIGTTIN, SIGALRM, SIGUSR1, SIGUSR2};
    for (int sig : watched) {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigaction(sig, &sa, nullptr);
    }
    if (!start_port(115200, g_device)) return;

    const int64_t step = int64_t{kReplugSendMs} * 1000000;
    int64_t next = now_ns();
    int64_t last_retry = 0;
    int64_t down_since = 0;
    bool down = false;
    bool renamed = false;
    int replugs = 0;
    int since_back = 0;
    uint16_t seq = 0;
    // Runs until enough replugs have been seen and enough commands have followed the latest one.
    // since_back starts again at 0 on each successful reopening, so the frames counted at the end
    // all come after the last.
    while (replugs < kReplugCycles || since_back < kReplugFramesAfter) {
        next += step;
        sleep_until_ns(next);
        ++seq;
        // Called whether or not the line is up, so calls on a port that has gone are part of what
        // is tried.
        send_cmd(seq, replug_b(seq));
        ++since_back;
        const int64_t now = now_ns();
        if (!down && line_down()) {
            down = true;
            down_since = now;
            // Moved one whole retry interval into the past so that the test just below passes in
            // this same round and the first attempt is not delayed.
            last_retry = now - int64_t{kReplugRetryMs} * 1000000;
        }
        if (down && now - last_retry >= int64_t{kReplugRetryMs} * 1000000) {
            last_retry = now;
            // A start-up that returns 0 is accepted only if the line also polls as up. Otherwise
            // down stays set and another attempt follows after the retry interval.
            if (qel_racecar_init(115200, g_device) == 0 && !line_down()) {
                down = false;
                ++replugs;
                since_back = 0;
                figure("replug %d: port open again %.0f ms after the line went down", replugs,
                       static_cast<double>(now - down_since) / 1e6);
            }
        }
        // The kernel gives a returning adapter a new number while the old one is still held open,
        // so a second node points to a descriptor that was not let go. The flag keeps it to one
        // report and withholds the final ok.
        if (!renamed && access("/dev/ttyUSB1", F_OK) == 0) {
            renamed = true;
            fail("the adapter came back as /dev/ttyUSB1");
        }
        if (down && now - down_since > int64_t{6} * 1000000000) {
            fail("the port did not come back on %s within 6 s of unplug %d", g_device, replugs + 1);
            break;
        }
    }
    // The port was reopened after each outage, so one descriptor should remain: the current one.
    // An earlier one left open would appear here with "(deleted)" after its name.
    const std::vector<std::string> held = port_descriptors();
    if (held.size() != 1) {
        std::string list;
        for (const std::string &h : held) list += " [" + h + "]";
        fail("the process holds %zu descriptors for the port:%s", held.size(), list.c_str());
    }
    int raised = 0;
    std::string which;
    for (int sig = 1; sig < 65; ++sig) {
        if (g_signals[sig] != 0) {
            raised += g_signals[sig];
            which += std::string(" ") + strsignal(sig) + " x" + std::to_string(g_signals[sig]);
        }
    }
    if (raised != 0) fail("%d signals raised while the adapter came and went:%s", raised, which.c_str());
    if (replugs == kReplugCycles && held.size() == 1 && raised == 0 && !renamed) {
        ok("%d unplug/replug cycles, %u frames, back on %s each time, one descriptor, no signal",
           replugs, seq, g_device);
    }
}

// Descriptors process pid holds on a USB serial node; with `live`, only the
// ones whose node is still there (an unplugged one reads "(deleted)").
int usb_descriptors(pid_t pid, bool live) {
    // A process that has ended, or whose directory cannot be opened, gives 0 just like one that
    // holds no port.
    int found = 0;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(dir_path.c_str());
    if (dir == nullptr) return 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char link[256];
        const std::string path = dir_path + "/" + e->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::strncmp(link, "/dev/ttyUSB", 11) != 0) continue;
        if (!live || std::strstr(link, "(deleted)") == nullptr) ++found;
    }
    closedir(dir);
    return found;
}

// qel-send --repeat=50 --reconnect streams a new command every 200 ms from
// its standard input while the host end unplugs and replugs the adapter.
// Here: it must keep running through every outage, hold one descriptor on
// the port at the end, and end with status 0 when its input ends.
void case_reconnect() {
    const char *bindir = std::getenv("QEL_BOARD_BINDIR");
    const std::string tool = std::string(bindir != nullptr && *bindir ? bindir : "/opt/qel/bin") + "/qel-send";
    const std::string repeat = "--repeat=" + std::to_string(kReconnectHz);
    const char *errors_path = "/tmp/qel-send.err";
    int feed[2];
    if (pipe(feed) != 0) {
        fail("pipe: %s", std::strerror(errno));
        return;
    }
    // A write to a qel-send that has gone then fails with an error that can be reported, and does
    // not kill this process. An ignored signal stays ignored across fork and exec, so qel-send
    // starts with SIGPIPE ignored as well.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(feed[0], STDIN_FILENO);
        // The child must give up its copy of the write end. If it kept one, its standard input
        // would not come to an end when the parent closes feed[1].
        close(feed[0]);
        close(feed[1]);
        const int err = open(errors_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        execl(tool.c_str(), tool.c_str(), repeat.c_str(), "--reconnect", "--rate", "115200", g_device, "-",
              static_cast<char *>(nullptr));
        std::fprintf(stderr, "cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
        _exit(127);
    }
    // With the parent's read end closed, the child holds the last one, so writing fails once
    // qel-send is gone.
    close(feed[0]);

    int status = 0;
    bool ended = false;
    bool present = true;
    bool renamed = false;
    int returns = 0;
    // Stays -1 if the loop ends before the count is taken, which tells the check below to skip it.
    int held_at_end = -1;
    uint16_t a = 0;
    const int64_t start = now_ns();
    const int64_t give_up = start + int64_t{90} * 1000000000;
    int64_t next_command = start;
    int64_t settled_since = 0;
    // One pass about every 20 ms: feed a command when due, see whether qel-send is still running,
    // watch the device node come and go, and stop once things have settled or 90 s are over. Each
    // early way out reports its own failure.
    for (;;) {
        const int64_t now = now_ns();
        if (now >= next_command) {
            ++a;
            char line[32];
            const int n = std::snprintf(line, sizeof line, "%u %u\n", a, replug_b(a));
            if (write(feed[1], line, static_cast<std::size_t>(n)) != n) {
                fail("qel-send stopped reading its input: %s", std::strerror(errno));
                break;
            }
            next_command += int64_t{kReconnectCommandMs} * 1000000;
        }
        // A successful wait reaps the child, so ended must be set: the code after the loop must
        // not wait for the same pid again.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            fail("qel-send ended during the run (status %d) after %d replugs", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 returns);
            break;
        }
        const bool there = access(g_device, F_OK) == 0;
        // Counts the change from absent to present. present starts true, so the adapter being
        // there at the start is not taken for a return.
        if (!present && there) ++returns;
        present = there;
        if (!renamed && access("/dev/ttyUSB1", F_OK) == 0) {
            renamed = true;
            fail("the adapter came back as /dev/ttyUSB1: a descriptor on the old one was still held");
        }
        // After the last replug, once qel-send holds the port again, let it
        // stream a while, then count what it holds.
        if (returns >= kReconnectCycles && usb_descriptors(pid, true) > 0) {
            // Set once, on the first pass that finds qel-send holding a live port after the last
            // replug. The settling time runs from there.
            if (settled_since == 0) settled_since = now;
            if (now - settled_since >= int64_t{kReconnectSettleMs} * 1000000) {
                // Here descriptors on unplugged nodes count too. The test above asked for live
                // ones to know that the port was back; this one must also show any that were left
                // over.
                held_at_end = usb_descriptors(pid, false);
                break;
            }
        }
        if (now >= give_up) {
            fail("only %d of %d replugs seen, or qel-send never held the port again, within 90 s", returns,
                 kReconnectCycles);
            break;
        }
        sleep_until_ns(now + 20000000);
    }
    close(feed[1]); // the end of its input: qel-send finishes and exits
    if (!ended) {
        const int64_t wait_until = now_ns() + int64_t{5} * 1000000000;
        // Polls, because a plain waitpid could not give up after 5 s. After the kill a blocking
        // wait is fine, and the status then says signal 9, so the check further down reports that
        // as well.
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (now_ns() >= wait_until) {
                fail("qel-send did not end within 5 s of the end of its input");
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            sleep_until_ns(now_ns() + 20000000);
        }
    }
    // What it said on standard error: its summary with each outage.
    if (std::FILE *said = std::fopen(errors_path, "r")) {
        char text[512];
        while (std::fgets(text, sizeof text, said) != nullptr) {
            text[std::strcspn(text, "\n")] = '\0';
            figure("qel-send: %s", text);
        }
        std::fclose(said);
    }
    if (held_at_end >= 0 && held_at_end != 1) {
        fail("qel-send holds %d descriptors on the port after %d replugs (expected 1)", held_at_end, returns);
    }
    if (!ended && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        fail("qel-send ended with %s %d at the end of its input (expected status 0)",
             WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    }
    // One process runs one case, so a count of zero means that nothing in this case failed.
    if (g_failures == 0) {
        ok("qel-send streamed %u commands through %d unplug/replug cycles, holding one descriptor at the end",
           a, returns);
    }
}

// What overload_run measured, with times in milliseconds. peak_queue is in bytes and follows the
// order of the ports passed in. A run without a single call leaves the zeros in place.
struct OverloadRun {
    int made = 0;
    double worst_ms = 0;
    double p99_ms = 0;
    double median_ms = 0;
    double control_worst_ms = 0; // a bare getppid() beside each call: the CPU's own stalls
    int peak_queue[kTwoLines] = {};
};

// How a run ends: as a careful application does (the line drained, then
// the stop frame on each line), or with nothing after the last call, for
// the program's exit to follow at once.
enum class RunEnd { StopFrame, Exit };

// Sends at twice what the line carries for a few seconds. With two ports,
// fd switches between them on every call, as an application driving two
// cars through the one global does.
OverloadRun overload_run(uint16_t &next_a, const int *ports, int port_count, RunEnd how) {
    // Holds one duration in nanoseconds per call. Its size is also the loop's upper limit, and
    // each run overwrites the entries from the start.
    static int64_t took[kOverloadPlannedCalls];
    const int64_t period = 1000000000LL / kOverloadCallsPerSecond;
    const int64_t start = now_ns() + 1000000;
    const int64_t end = start + int64_t{kOverloadSeconds} * 1000000000;
    OverloadRun run;
    int64_t control_worst = 0;
    // Calls are due on a fixed schedule; a caller running late catches up,
    // so what it falls short of by the end is what the calls held it back.
    while (run.made < kOverloadPlannedCalls) {
        // Calls go out in bursts, and the clock is consulted for pacing at the start of each. With
        // a burst of 4, for instance, calls 0 to 3 leave at start and calls 4 to 7 wait until
        // start + 4 * period. The end of the run is checked at the same points.
        if (run.made % kOverloadBurst == 0) {
            if (now_ns() >= end) break;
            sleep_until_ns(start + run.made * period);
        }
        const uint16_t a = next_a++;
        // The line follows from a itself, so the port a command went to can be worked out again
        // later, as the search after the loop does.
        const int line = port_count == 1 ? 0 : overload_line(a);
        // send_cmd takes no descriptor; it writes to the global fd, so that has to be switched
        // before the call.
        fd = ports[line];
        const int64_t t0 = now_ns();
        send_cmd(a, overload_b(a));
        const int64_t t1 = now_ns();
        (void)getppid();
        // t1 ends the timing of send_cmd and begins that of getppid, so the two stretches lie side
        // by side. A long getppid shows the machine stalling where the library had no part.
        control_worst = std::max(control_worst, now_ns() - t1);
        took[run.made++] = t1 - t0;
        // Samples the queue on a few calls in 32. made has already been raised: one port is read
        // at remainder 0, two ports at 0 and 1, which are neighbouring calls and so fall on
        // different lines.
        if (run.made % 32 < port_count) {
            int queued = 0;
            if (ioctl(fd, TIOCOUTQ, &queued) == 0) run.peak_queue[line] = std::max(run.peak_queue[line], queued);
        }
    }
    if (how == RunEnd::StopFrame) {
        // The first drain empties the queue that the overload filled, so the stop frame finds
        // room. The second sees it out before the next run starts.
        for (int i = 0; i < port_count; ++i) {
            fd = ports[i];
            tcdrain(fd);
            send_cmd(kStopFrame.a, kStopFrame.b);
            tcdrain(fd);
        }
    } else {
        // Nothing is drained here. next_a - 1 is the last value used, and the cast keeps it right
        // after a wrap: with next_a at 0 it gives 65535. With two lines the search steps back
        // until it meets a value that belongs to line i.
        for (int i = 0; i < port_count; ++i) {
            // The last a this line was given, for the host end to compare
            // with the last frame it got.
            uint16_t last = static_cast<uint16_t>(next_a - 1);
            while (port_count > 1 && overload_line(last) != i) --last;
            figure("%s%d: a=%u", kLastCallText, i, last);
        }
    }

    const int n = run.made;
    std::sort(took, took + n);
    if (n > 0) {
        run.worst_ms = static_cast<double>(took[n - 1]) / 1e6;
        // The 99th percentile by rank, rounded up: for n = 1000, (99000 + 99) / 100 is 990, so
        // index 989. For n = 1 it comes to index 0. The median takes the upper of the two middle
        // values when n is even.
        run.p99_ms = static_cast<double>(took[(n * 99 + 99) / 100 - 1]) / 1e6;
        run.median_ms = static_cast<double>(took[n / 2]) / 1e6;
    }
    run.control_worst_ms = static_cast<double>(control_worst) / 1e6;
    return run;
}

void overload_figures(int r, const OverloadRun &run, const char *const *devices, int port_count) {
    std::string queues;
    for (int i = 0; i < port_count; ++i) {
        queues += (i == 0 ? "" : ", ") + std::to_string(run.peak_queue[i]) + " bytes on " + devices[i];
    }
    figure("run %d: send_cmd worst %.3f ms, p99 %.3f ms, median %.3f ms over %d of %d planned calls; "
           "output queue peaked at %s; a bare syscall took up to %.3f ms",
           r, run.worst_ms, run.p99_ms, run.median_ms, run.made, kOverloadPlannedCalls, queues.c_str(),
           run.control_worst_ms);
}

// A line whose queue never came near full was not overloaded: the emulator
// ran too slowly to fill it. That is the machine's speed, not a fault.
bool every_line_filled(const OverloadRun &run, const char *const *devices, int port_count) {
    // Goes through all the lines even after one falls short, so each unfilled one gets its note.
    // overload_test drops the result, while case_overload_bench fails on it.
    bool filled = true;
    for (int i = 0; i < port_count; ++i) {
        if (run.peak_queue[i] < kOverloadFullQueue) {
            figure("note: %s never filled (its output queue peaked at %d bytes, full is about %d): "
                   "this run could not overload it",
                   devices[i], run.peak_queue[i], kOverloadFullQueue);
            filled = false;
        }
    }
    return filled;
}

// Frames are judged by the host end; the guest gives the timing as figures.
// Every run but the last ends with the stop frame; after the last, the
// program exits at once.
void overload_test(const char *const *devices, int port_count) {
    int ports[kTwoLines];
    for (int i = 0; i < port_count; ++i) {
        if (!start_port(115200, devices[i])) return;
        // Kept here because the next start-up points the global fd at another line. overload_run
        // later puts these back into fd call by call.
        ports[i] = fd;
    }
    // Declared outside the loop and passed by reference, so the numbering carries on from one run
    // to the next and does not begin again at 1.
    uint16_t next_a = 1;
    for (int r = 1; r <= kOverloadRuns; ++r) {
        const OverloadRun run =
            overload_run(next_a, ports, port_count, r == kOverloadRuns ? RunEnd::Exit : RunEnd::StopFrame);
        overload_figures(r, run, devices, port_count);
        every_line_filled(run, devices, port_count);
    }
    ok("%d runs of %d s at twice the line's rate on %d line(s), the last ended by exit", kOverloadRuns,
       kOverloadSeconds, port_count);
}

void case_overload() {
    const char *devices[] = {g_device};
    overload_test(devices, 1);
}

void case_two_lines() {
    if (g_device2 == nullptr) {
        fail("no second device given");
        return;
    }
    const char *devices[] = {g_device, g_device2};
    overload_test(devices, kTwoLines);
}

// The time bounds, run by hand (the board benchmark): the line must fill,
// at least kOverloadMinCallShare of the planned calls must be made, and no
// call may take over kOverloadWorstCallMs, on the best of a few runs.
void case_overload_bench() {
    if (!start_port(115200, g_device)) return;
    const int ports[] = {fd};
    const char *devices[] = {g_device};
    uint16_t next_a = 1;
    // The cast drops any fraction, so the minimum is rounded down to a whole call.
    const int min_calls = static_cast<int>(kOverloadMinCallShare * kOverloadPlannedCalls);
    for (int r = 1; r <= kOverloadBenchRuns; ++r) {
        const OverloadRun run = overload_run(next_a, ports, 1, RunEnd::StopFrame);
        overload_figures(r, run, devices, 1);
        // Without a full queue the timings say nothing about overload, so the case fails here and
        // tries no further run.
        if (!every_line_filled(run, devices, 1)) {
            fail("the line never filled: the output queue peaked at %d bytes", run.peak_queue[0]);
            return;
        }
        // One run that meets both limits is enough. Runs that miss them are passed over until the
        // last, whose numbers go into the failure messages; if it misses both limits, both are
        // reported.
        if (run.worst_ms <= kOverloadWorstCallMs && run.made >= min_calls) {
            ok("run %d: %d of %d planned calls made, none over %.1f ms, on a full line", r, run.made,
               kOverloadPlannedCalls, kOverloadWorstCallMs);
            return;
        }
        if (r == kOverloadBenchRuns) {
            if (run.made < min_calls) {
                fail("the caller was held back on every run: %d of %d planned calls on the last (at least %d)",
                     run.made, kOverloadPlannedCalls, min_calls);
            }
            if (run.worst_ms > kOverloadWorstCallMs) {
                fail("a send_cmd call took over %.1f ms on every run: %.3f ms on the last", kOverloadWorstCallMs,
                     run.worst_ms);
            }
        }
    }
}

// qel-send --udev-rule on the adapter: the rule names it by the vendor,
// product and serial number that sysfs shows for it; a line that is no USB
// adapter (the console's PL011) gets no rule.
int run_udev_rule(const char *device, std::string &text) {
    // Puts the tool's standard output in text and returns its exit status: 127 if it could not be
    // started, -1 if a signal ended it.
    const char *bindir = std::getenv("QEL_BOARD_BINDIR");
    const std::string tool = std::string(bindir != nullptr && *bindir ? bindir : "/opt/qel/bin") + "/qel-send";
    Capture out(STDOUT_FILENO);
    const pid_t pid = fork();
    if (pid == 0) {
        // The tool's messages on standard error are thrown away and stay off the console, where
        // the findings go.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execl(tool.c_str(), tool.c_str(), "--udev-rule", device, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    text = out.finish();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void case_udev_rule() {
    std::string text;
    const int status = run_udev_rule(g_device, text);
    if (status != 0) {
        fail("qel-send --udev-rule %s: status %d", g_device, status);
        return;
    }
    // Compared as a whole line, so the order of the keys and the blanks between them count as well
    // as the values.
    const std::string want = std::string("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"") + kAdapterVendor +
                             "\", ATTRS{idProduct}==\"" + kAdapterProduct + "\", ATTRS{serial}==\"" + kAdapterSerial +
                             "\", SYMLINK+=\"qel-car\", GROUP=\"dialout\", MODE=\"0660\", "
                             "ENV{ID_MM_DEVICE_IGNORE}=\"1\", TAG+=\"systemd\"";
    std::vector<std::string> rules;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline is taken up to the end of the text; at then passes
        // text.size() and the loop stops. Empty lines and those starting with '#' are left out of
        // rules.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] != '#') rules.push_back(line);
        at = end + 1;
    }
    if (rules.size() != 1 || rules[0] != want) {
        fail("the rule is not the adapter's: \"%s\"", shown(text).c_str());
    } else {
        ok("the rule names the adapter: %s", rules[0].c_str());
    }
    std::string other;
    const int refused = run_udev_rule("/dev/ttyAMA0", other);
    // The status must be exactly 1 and the output empty. A tool that could not be started gives
    // 127, so it is not mistaken for a refusal.
    if (refused != 1 || !other.empty()) {
        fail("qel-send --udev-rule /dev/ttyAMA0 (no USB adapter): status %d, \"%s\"", refused, shown(other).c_str());
    } else {
        ok("no rule for /dev/ttyAMA0, which is no USB adapter");
    }
}

// A name as given in CASE and the function behind it. The function takes nothing and returns
// nothing: it reads the device globals and reports through ok(), fail() and figure().
struct Case {
    const char *name;
    void (*run)();
};

// main looks for an exact match here, so a new case has to be entered in this table before it can
// be run.
constexpr Case kCases[] = {
    {"frames", case_frames},   {"settings", case_settings}, {"refused-rate", case_refused_rate},
    {"replug", case_replug},   {"reconnect", case_reconnect}, {"udev-rule", case_udev_rule},
    {"overload", case_overload},
    {"two-lines", case_two_lines},
    {"overload-bench", case_overload_bench},
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: qel_board_guest CASE DEVICE [DEVICE2]\n");
        return 2;
    }
    g_case = argv[1];
    g_device = argv[2];
    if (argc == 4) g_device2 = argv[3];
    // Which library the loader picked: the build's own, or one installed from a package.
    Dl_info where{};
    // Looks up send_cmd in the global search order and asks which file that address lies in. If
    // either step fails, the line is left out and the case runs all the same.
    void *entry = dlsym(RTLD_DEFAULT, "send_cmd");
    if (entry != nullptr && dladdr(entry, &where) != 0 && where.dli_fname != nullptr) {
        std::fprintf(stderr, "guest: library %s\n", where.dli_fname);
    }
    for (const Case &c : kCases) {
        if (std::strcmp(c.name, g_case) == 0) {
            c.run();
            std::fflush(stdout);
            // An exit status keeps just its low eight bits, so 256 failures would read as 0. The
            // cap at 100 keeps any failure from looking like success.
            return std::min(g_failures, 100);
        }
    }
    fail("no such case");
    // The same status as a wrong number of arguments, returned in place of the failure count.
    return 2;
}
