// SPDX-License-Identifier: MIT
// qel-send: start the port through the driver library and send command
// frames from the command line, from standard input, or from a recording,
// without losing one: each frame waits until the port can take it whole.

#include "qel_racecar_driver.h"
#include "send_input.h"
#include "tool_common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using qel_tools::InputLine;
using qel_tools::Pair;
using qel_tools::SendOptions;

enum Exit : int {
    kExitOk = 0,
    kExitStartup = 1,
    kExitMalformed = 3,
    kExitHungUp = 4,
    kExitIo = 5,
};

constexpr const char kHelp[] = R"HELP(Usage: qel-send [OPTION]... DEVICE A B [A B]...
  or:  qel-send [OPTION]... DEVICE -
  or:  qel-send [OPTION]... --replay FILE DEVICE
Start the serial line DEVICE through libqel_driver (raw, 8N1) and send
command frames to the car's controller: the A B pairs given as arguments,
one pair per line of standard input (-), or a recording made by
qel-car-sim --log, with its timing.

A and B are whole numbers 0..65535, sent in the order given. They are
carried unchanged; they mean what the car's controller makes of them.

Before each frame qel-send waits until the port can take all of it, so no
frame is dropped for lack of room, and the line sets the pace.

Options:
  -r, --rate=RATE       line rate in bit/s (default 115200), one of
                        2400, 4800, 9600, 38400, 115200, 460800
  -i, --interval-ms=N   wait N ms between frames (default 0: as fast as the
                        line takes them)
      --replay=FILE     send the frames recorded in FILE ("-": standard input)
                        at their recorded times
      --speed=X         replay X times as fast (default 1; 0.5 is half speed)
      --loop            with --replay: play the recording again and again
                        until a signal stops the run
      --stop=A,B        the car's safe command: sent last whenever the run
                        ends while the line still takes frames
      --deadman=MS      with - or --replay, and --stop: when MS ms pass with
                        no new command, send the stop frame once; the next
                        command resumes the run
      --repeat=HZ       resend the latest frame HZ times a second until the
                        next command (after the deadman fired: the stop
                        frame), for controllers that expect a steady stream;
                        with A B arguments the last pair repeats until a
                        signal stops the run
      --reconnect       when the line hangs up (an unplugged USB adapter),
                        wait for DEVICE to come back, open it again and go
                        on with the latest command
      --force           drive DEVICE even if it is the terminal of a running
                        session
  -q, --quiet           no trace on standard output and no summary
  -h, --help            show this help and exit
      --version         show the version and exit

Standard input (DEVICE -): one "A B" pair per line, the two numbers
separated by blanks (spaces or tabs), with any number of leading zeros.
Any other line, "TIME A B" included, is reported with its number and
skipped; nothing is sent for it.

Log format (written by qel-car-sim --log, read by --replay): one frame per
line, "TIME A B", TIME being seconds since the recording began, such as
"12.345678 300 200".

In both, a trailing CR is ignored (files from any editor work), and blank
lines and lines whose first non-blank character is '#' are skipped.

Before the start-up qel-send refuses a DEVICE that is some session's
controlling terminal (a terminal in use), unless --force is given.

Output: the library's start-up lines and a three-line hex trace of each
frame on standard output; errors and the summary "sent N frames to DEVICE
in T s" on standard error, followed by the repeats, the deadman's stops,
whether the stop frame went, and each outage of the line with its length.

Exit status:
  0      every frame was sent
  1      DEVICE could not be opened or set up, or is a terminal in use
  2      usage error; nothing was sent
  3      some input lines were malformed (reported and skipped)
  4      the line hung up before every frame was sent (without --reconnect)
  5      reading the input or writing standard output failed, or out of memory
  128+N  stopped by signal N: 129 SIGHUP, 130 SIGINT, 143 SIGTERM
)HELP";

enum class ReadEnd { Eof, Stopped, Signal, Error };

// Reads lines from a descriptor, waiting with the stop signals let through,
// until the end of input or until on_line returns false.
template <typename F> ReadEnd read_lines(int in, F &&on_line, int &read_errno) {
    qel_tools::LineSplitter splitter;
    static char chunk[65536];
    bool go_on = true;
    auto each = [&](std::string_view line, bool cut) { go_on = go_on && on_line(line, cut); };
    for (;;) {
        short revents = 0;
        if (qel_tools::wait_for(in, POLLIN, -1, revents) < 0) {
            if (errno != EINTR) {
                read_errno = errno;
                return ReadEnd::Error;
            }
            if (qel_tools::stop_signal() != 0) return ReadEnd::Signal;
            continue;
        }
        const ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            read_errno = errno;
            return ReadEnd::Error;
        }
        if (n == 0) break;
        splitter.feed(chunk, static_cast<std::size_t>(n), each);
        if (!go_on) return ReadEnd::Stopped;
    }
    splitter.finish(each);
    return go_on ? ReadEnd::Eof : ReadEnd::Stopped;
}

void report_malformed(const std::string &where, uint64_t number, std::string_view line, const char *expected) {
    qel_tools::report("%sline %llu: expected %s with A and B in 0..65535, got \"%s\"", where.c_str(),
                      static_cast<unsigned long long>(number), expected, qel_tools::shown_line(line).c_str());
}

InputLine parse_input_line(std::string_view line, bool cut, qel_tools::LineSyntax syntax) {
    if (cut) return InputLine{InputLine::Kind::Malformed, {}, 0};
    return qel_tools::parse_line(line, syntax);
}

// "1 frame", "2 frames".
std::string frames(uint64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

int64_t ns_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
timespec timespec_of(int64_t ns) { return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// True when some process has terminal as its controlling terminal. TIOCGSID
// answers only for the caller's own terminal (the kernel says ENOTTY for any
// other), so the sessions of others are found as ps finds them: by the
// terminal number in /proc/PID/stat.
bool in_use(int terminal) {
    pid_t session = 0;
    if (ioctl(terminal, TIOCGSID, &session) == 0) return true;
    struct stat st {};
    if (!qel_tools::file_status(terminal, st) || !S_ISCHR(st.st_mode)) return false;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent *entry = readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int stat_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (stat_fd < 0) continue;
        char text[1024];
        const ssize_t n = read(stat_fd, text, sizeof text - 1);
        close(stat_fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // "PID (COMM) STATE PPID PGRP SESSION TTY_NR ...": COMM may hold
        // anything, so the fields are counted from its last ')'.
        const char *after = std::strrchr(text, ')');
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        long sid = 0;
        unsigned long tty_nr = 0;
        if (after == nullptr || std::sscanf(after + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp, &sid, &tty_nr) != 5) {
            continue;
        }
        const unsigned long tty_major = (tty_nr >> 8) & 0xfffUL;
        const unsigned long tty_minor = (tty_nr & 0xffUL) | ((tty_nr >> 12) & 0xfff00UL);
        found = tty_nr != 0 && tty_major == major(st.st_rdev) && tty_minor == minor(st.st_rdev);
    }
    closedir(proc);
    return found;
}

// DEVICE opened by qel-send itself, before the library touches it: the
// start-up sets a terminal raw, which must not happen to one a session
// uses. Held open until the library has its own descriptor, so that the
// line stays open throughout (closing the last descriptor of a serial port
// drops its modem lines).
class Probe {
public:
    enum class Result { Usable, Absent, InUse };

    Result open_device(const std::string &device, bool force) {
        close_device();
        number_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (number_ < 0) return Result::Absent;
        if (!force && in_use(number_)) {
            close_device();
            return Result::InUse;
        }
        return Result::Usable;
    }
    void close_device() {
        if (number_ >= 0) close(number_);
        number_ = -1;
    }
    ~Probe() { close_device(); }

private:
    int number_ = -1;
};

void report_in_use(const std::string &device) {
    qel_tools::report("%s is the terminal of a running session; refusing to drive it (--force to override)",
                      device.c_str());
}

// "cannot open DEVICE: permission denied (DEVICE belongs to group dialout;
// add the user to that group)", when that group may read and write it.
void report_no_permission(const std::string &device) {
    struct stat st {};
    if (!qel_tools::file_status(device.c_str(), st)) {
        qel_tools::report("cannot open %s: permission denied", device.c_str());
        return;
    }
    const group *g = getgrgid(st.st_gid);
    const std::string owner = g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        qel_tools::report("cannot open %s: permission denied (%s belongs to group %s; add the user to that group)",
                          device.c_str(), device.c_str(), owner.c_str());
    } else {
        qel_tools::report("cannot open %s: permission denied (%s belongs to group %s, which may not read and write "
                          "it either)",
                          device.c_str(), device.c_str(), owner.c_str());
    }
}

// Starts the port through the library; prints the cause on failure.
bool start_port(const SendOptions &o, bool quiet_failure) {
    errno = 0;
    if (qel_racecar_init(static_cast<int>(o.rate), o.device.c_str()) == 0) return true;
    const int err = errno;
    std::fflush(stdout);
    if (quiet_failure) {
    } else if (fd == -1 && (err == EACCES || err == EPERM)) {
        report_no_permission(o.device);
    } else if (fd == -1) {
        qel_tools::report_errno(err, "cannot open %s", o.device.c_str());
    } else if (err == ENOTTY) {
        qel_tools::report("cannot open %s: not a terminal", o.device.c_str());
    } else {
        qel_tools::report_errno(err, "cannot set up %s at %ld bit/s", o.device.c_str(), o.rate);
    }
    // A port the library opened but could not set up is no use to us.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    return false;
}

struct Recording {
    std::vector<uint64_t> times_us;
    std::vector<Pair> pairs;
    bool malformed = false;
};

// Where the commands come from, and when each is due.
struct Plan {
    SendOptions::Source source;
    const std::vector<Pair> *pairs = nullptr; // Arguments
    const Recording *rec = nullptr;           // Replay
    std::size_t next = 0;
    uint64_t pass = 0;
    int64_t begin_ns = 0;        // when sending began
    int64_t last_taken_ns = 0;   // when the last command was taken

    std::size_t size() const { return source == SendOptions::Source::Arguments ? pairs->size() : rec->pairs.size(); }
    bool scheduled() const { return source != SendOptions::Source::Stdin; }
};

// Sends the frames, keeps the account of what went out, and keeps the run
// going through what the options ask for: repeats, the deadman, outages.
class Sender {
public:
    enum class End { Done, Signal, HungUp, Output, Input, InUse };

    Sender(const SendOptions &o, Plan plan)
        : opt_(o), plan_(plan), repeat_(o.repeat_hz > 0 ? o.repeat_hz : 1.0) {
        start_ = qel_tools::monotonic_now();
        plan_.begin_ns = ns_of(start_);
        last_command_ns_ = plan_.begin_ns;
    }

    // Runs until the plan or the input ends, or something stops the run.
    void run() {
        qel_tools::LineSplitter splitter;
        bool input_open = plan_.source == SendOptions::Source::Stdin;
        while (end_ == End::Done) {
            if (qel_tools::stop_signal() != 0) {
                end_ = End::Signal;
                break;
            }
            int64_t now = ns_of(qel_tools::monotonic_now());
            if (down_ && now >= next_probe_ns_) {
                reconnect(now);
                continue;
            }
            int64_t due = 0;
            if (plan_.scheduled() && next_due(due) && due <= now) {
                const Pair p = take(now);
                if (!command(p)) break;
                continue;
            }
            // The commands have all come: the run ends, unless the latest
            // still waits for the line to come back, or --repeat holds the
            // last pair of the arguments until a signal.
            const bool commands_done = plan_.scheduled() ? !more_planned() : !input_open;
            const bool holding = plan_.source == SendOptions::Source::Arguments && opt_.repeat_hz > 0;
            if (commands_done && !(down_ && pending_) && !holding) break;
            if (deadman_armed() && now >= deadman_due_ns()) {
                if (!deadman()) break;
                continue;
            }
            if (!down_ && has_latest_ && opt_.repeat_hz > 0 && now >= repeat_.due_ns()) {
                if (!deliver(latest_, Kind::Repeat)) break;
                continue;
            }

            // Nothing to do now: wait for input, the line, or the next deadline.
            int64_t wake = INT64_MAX;
            if (plan_.scheduled() && next_due(due)) wake = std::min(wake, due);
            if (deadman_armed()) wake = std::min(wake, deadman_due_ns());
            if (!down_ && has_latest_ && opt_.repeat_hz > 0) wake = std::min(wake, repeat_.due_ns());
            if (down_) wake = std::min(wake, next_probe_ns_);
            pollfd fds[2];
            nfds_t count = 0;
            int input_slot = -1;
            int line_slot = -1;
            if (input_open) {
                input_slot = static_cast<int>(count);
                fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
            }
            if (!down_) { // events 0: a hang-up shows whatever is asked
                line_slot = static_cast<int>(count);
                fds[count++] = pollfd{fd, 0, 0};
            }
            const timespec deadline = timespec_of(wake);
            const int n = qel_tools::wait_any(fds, count, wake == INT64_MAX ? nullptr : &deadline);
            if (n < 0) {
                if (errno == EINTR) continue; // the check at the top sees a stop signal
                read_errno_ = errno;
                end_ = End::Input;
                break;
            }
            if (line_slot >= 0 && (fds[line_slot].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                if (!hung_up()) break;
            }
            if (input_slot >= 0 && fds[input_slot].revents != 0) {
                input_open = read_input(splitter);
            }
        }
    }

    // Sends the stop frame if the line still takes frames, then prints why
    // sending stopped and (unless quiet) the summary. Returns the exit status.
    int finish(int status_if_done) {
        const char *stop_note = send_stop_frame();
        const int64_t end_ns = ns_of(qel_tools::monotonic_now());
        const double seconds = static_cast<double>(end_ns - ns_of(start_)) / 1e9;
        const uint64_t planned = plan_.source == SendOptions::Source::Arguments ||
                                         (plan_.source == SendOptions::Source::Replay && !opt_.loop)
                                     ? plan_.size()
                                     : 0;
        std::string count = frames(sent_);
        if (end_ != End::Done && planned > 0 && sent_ < planned) {
            count = std::to_string(sent_) + " of " + frames(planned);
        }
        int status = status_if_done;
        std::string why;
        switch (end_) {
        case End::Done:
            break;
        case End::Signal:
            why = std::string(" (stopped by ") + qel_tools::signal_name(qel_tools::stop_signal()) + ")";
            status = 128 + qel_tools::stop_signal();
            break;
        case End::HungUp:
            if (line_errno_ != 0) {
                qel_tools::report_errno(line_errno_, "%s: cannot wait for the line after %s", opt_.device.c_str(),
                                        count.c_str());
            } else {
                qel_tools::report("%s: the line hung up after %s", opt_.device.c_str(), count.c_str());
            }
            status = kExitHungUp;
            break;
        case End::Output:
            qel_tools::report_errno(output_errno_, "write error on standard output after %s", count.c_str());
            status = kExitIo;
            break;
        case End::Input:
            qel_tools::report_errno(read_errno_, "cannot read standard input after %llu lines",
                                    static_cast<unsigned long long>(lines_));
            status = kExitIo;
            break;
        case End::InUse:
            report_in_use(opt_.device);
            status = kExitStartup;
            break;
        }
        if (down_) outages_.push_back(end_ns - down_since_ns_);
        if (!opt_.quiet) {
            std::string extra;
            if (opt_.repeat_hz > 0) extra += ", " + std::to_string(repeats_) + (repeats_ == 1 ? " repeat" : " repeats");
            if (opt_.deadman_ms > 0) {
                extra += ", " + std::to_string(deadman_stops_) + (deadman_stops_ == 1 ? " deadman stop" : " deadman stops");
            }
            if (stop_note != nullptr) extra += std::string("; ") + stop_note;
            qel_tools::report("sent %s to %s in %.3f s%s%s", count.c_str(), opt_.device.c_str(), seconds, why.c_str(),
                              extra.c_str());
            for (std::size_t i = 0; i < outages_.size(); ++i) {
                const bool last_open = down_ && i + 1 == outages_.size();
                qel_tools::report("outage %zu: %s was away for %.3f s%s", i + 1, opt_.device.c_str(),
                                  static_cast<double>(outages_[i]) / 1e9, last_open ? ", until the end" : "");
            }
        }
        return status;
    }

    bool malformed() const { return malformed_; }

    // The last frame, if there is one and the line takes it within 1 s.
    // Returns what the summary says about it.
    const char *send_stop_frame() {
        if (!opt_.has_stop) return nullptr;
        if (down_ || fd < 0 || end_ == End::HungUp || end_ == End::InUse) {
            return "stop frame not sent (the line is down)";
        }
        const int64_t limit = ns_of(qel_tools::monotonic_now()) + 1000000000;
        for (;;) {
            const int64_t left_ms = (limit - ns_of(qel_tools::monotonic_now())) / 1000000;
            if (left_ms <= 0) return "stop frame not sent (no room on the line within 1 s)";
            // The stop signals stay blocked here: a second Ctrl-C must not
            // cut the last frame short.
            pollfd pfd{fd, POLLOUT, 0};
            const int n = poll(&pfd, 1, static_cast<int>(left_ms));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return "stop frame not sent (cannot wait for the line)";
            if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return "stop frame not sent (the line hung up)";
            if ((pfd.revents & POLLOUT) != 0) break;
        }
        send_cmd(opt_.stop.first, opt_.stop.second);
        qel_tools::flush_stdout();
        return "stop frame sent";
    }


private:
    enum class Kind { Command, Repeat, Stop };

    static constexpr int64_t kProbeNs = 50 * 1000000; // how often a gone DEVICE is looked for

    bool more_planned() const {
        return plan_.next < plan_.size() || (plan_.source == SendOptions::Source::Replay && opt_.loop);
    }

    // When the next planned command is due; false when there is none.
    bool next_due(int64_t &due) const {
        if (!more_planned()) return false;
        if (plan_.source == SendOptions::Source::Arguments) {
            due = plan_.next == 0 || opt_.interval_ms == 0
                      ? 0
                      : plan_.last_taken_ns + static_cast<int64_t>(opt_.interval_ms) * 1000000;
            return true;
        }
        due = plan_.begin_ns + qel_tools::replay_due_ns(plan_.rec->times_us, plan_.next, plan_.pass, opt_.speed);
        return true;
    }

    Pair take(int64_t now) {
        const Pair p = plan_.source == SendOptions::Source::Arguments ? (*plan_.pairs)[plan_.next]
                                                                      : plan_.rec->pairs[plan_.next];
        plan_.last_taken_ns = now;
        if (++plan_.next == plan_.size() && plan_.source == SendOptions::Source::Replay && opt_.loop) {
            plan_.next = 0;
            ++plan_.pass;
        }
        return p;
    }

    // A new command: it goes now, or, while the line is away, it replaces
    // whatever was waiting, since only the latest command counts.
    bool command(const Pair &p) {
        last_command_ns_ = ns_of(qel_tools::monotonic_now());
        deadman_fired_ = false;
        if (down_) {
            latest_ = p;
            has_latest_ = true;
            pending_ = true;
            pending_kind_ = Kind::Command;
            return true;
        }
        return deliver(p, Kind::Command);
    }

    bool deadman_armed() const { return opt_.deadman_ms > 0 && !deadman_fired_; }
    int64_t deadman_due_ns() const { return last_command_ns_ + static_cast<int64_t>(opt_.deadman_ms) * 1000000; }

    bool deadman() {
        deadman_fired_ = true;
        if (down_) {
            latest_ = opt_.stop;
            has_latest_ = true;
            pending_ = true;
            pending_kind_ = Kind::Stop;
            return true;
        }
        return deliver(opt_.stop, Kind::Stop);
    }

    // One frame, once the port can take it whole.
    bool deliver(const Pair &p, Kind kind) {
        for (;;) {
            short revents = 0;
            const int n = qel_tools::wait_for(fd, POLLOUT, -1, revents);
            if (n < 0) {
                if (errno != EINTR) {
                    line_errno_ = errno;
                    end_ = End::HungUp;
                    return false;
                }
                if (qel_tools::stop_signal() != 0) {
                    end_ = End::Signal;
                    return false;
                }
                continue;
            }
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                // The frame goes once the line is back, unless a newer one comes.
                latest_ = p;
                has_latest_ = true;
                pending_ = true;
                pending_kind_ = kind;
                return hung_up();
            }
            if ((revents & POLLOUT) != 0) break;
        }
        errno = 0;
        send_cmd(p.first, p.second);
        const int trace_errno = errno; // the library flushes the trace itself
        const int64_t now = ns_of(qel_tools::monotonic_now());
        switch (kind) {
        case Kind::Command:
            ++sent_;
            break;
        case Kind::Repeat:
            ++repeats_;
            break;
        case Kind::Stop:
            ++deadman_stops_;
            qel_tools::report("no command for %ld ms: stop frame sent", opt_.deadman_ms);
            break;
        }
        latest_ = p;
        has_latest_ = true;
        if (kind == Kind::Repeat) {
            repeat_.advance(now);
        } else {
            repeat_.restart(now);
        }
        // Each trace goes out now: a loop driving the car wants to see it,
        // and a reader that went away must end the run at once.
        output_errno_ = qel_tools::flush_stdout(trace_errno);
        if (output_errno_ != 0) {
            end_ = End::Output;
            return false;
        }
        return true;
    }

    // The line hung up: the end of the run, or with --reconnect the start of
    // an outage. The dead port is let go at once: a USB adapter that is
    // held open comes back under another name.
    bool hung_up() {
        if (!opt_.reconnect) {
            end_ = End::HungUp;
            return false;
        }
        close(fd);
        fd = -1;
        down_ = true;
        down_since_ns_ = ns_of(qel_tools::monotonic_now());
        next_probe_ns_ = down_since_ns_ + kProbeNs;
        qel_tools::report("%s: the line hung up; waiting for it to come back", opt_.device.c_str());
        return true;
    }

    // Looks for DEVICE and, once it is there, starts it again through the
    // library and sends the latest command.
    void reconnect(int64_t now) {
        next_probe_ns_ = now + kProbeNs;
        Probe probe;
        switch (probe.open_device(opt_.device, opt_.force)) {
        case Probe::Result::Absent:
            return;
        case Probe::Result::InUse:
            end_ = End::InUse;
            return;
        case Probe::Result::Usable:
            break;
        }
        errno = 0;
        const bool started = start_port(opt_, true);
        const int flushed = qel_tools::flush_stdout(errno); // the library flushes its own lines
        probe.close_device();
        if (flushed != 0) {
            output_errno_ = flushed;
            end_ = End::Output;
            return;
        }
        if (!started) return; // not ready yet; looked at again shortly
        const int64_t back = ns_of(qel_tools::monotonic_now());
        outages_.push_back(back - down_since_ns_);
        down_ = false;
        qel_tools::report("%s: back after %.3f s", opt_.device.c_str(), static_cast<double>(back - down_since_ns_) / 1e9);
        if (pending_) {
            pending_ = false;
            deliver(latest_, pending_kind_);
        } else if (has_latest_) {
            deliver(latest_, Kind::Repeat);
        }
    }

    // Reads what standard input has; false once it has ended (or failed).
    bool read_input(qel_tools::LineSplitter &splitter) {
        static char chunk[65536];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return true;
            read_errno_ = errno;
            end_ = End::Input;
            return false;
        }
        bool go_on = true;
        auto each = [&](std::string_view line, bool cut) {
            if (!go_on) return;
            ++lines_;
            const InputLine parsed = parse_input_line(line, cut, qel_tools::LineSyntax::Pair);
            switch (parsed.kind) {
            case InputLine::Kind::Blank:
                return;
            case InputLine::Kind::Pair:
                go_on = command(parsed.pair);
                return;
            case InputLine::Kind::Timed:
            case InputLine::Kind::Malformed:
                report_malformed("", lines_, line, "\"A B\"");
                malformed_ = true;
                return;
            }
        };
        if (n == 0) {
            splitter.finish(each);
            return false;
        }
        splitter.feed(chunk, static_cast<std::size_t>(n), each);
        return go_on;
    }


    const SendOptions &opt_;
    Plan plan_;
    qel_tools::RepeatSchedule repeat_;
    timespec start_{};
    End end_ = End::Done;
    uint64_t sent_ = 0;
    uint64_t repeats_ = 0;
    uint64_t deadman_stops_ = 0;
    uint64_t lines_ = 0;
    bool malformed_ = false;
    int output_errno_ = 0;
    int line_errno_ = 0;
    int read_errno_ = 0;
    Pair latest_{};
    bool has_latest_ = false;
    bool pending_ = false; // latest_ waits for the line to come back
    Kind pending_kind_ = Kind::Command;
    int64_t last_command_ns_ = 0;
    bool deadman_fired_ = false;
    bool down_ = false;
    int64_t down_since_ns_ = 0;
    int64_t next_probe_ns_ = 0;
    std::vector<int64_t> outages_;
};

// Reads a whole recording before anything is sent, so that a bad file is
// reported up front and the total is known. Returns an exit status.
int load_recording(const std::string &path, Recording &rec) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? std::string("standard input") : path;
    const int in = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        qel_tools::report_errno(errno, "cannot open %s", name.c_str());
        return kExitIo;
    }
    uint64_t number = 0;
    int read_errno = 0;
    const ReadEnd end = read_lines(
        in,
        [&](std::string_view line, bool cut) {
            ++number;
            const InputLine parsed = parse_input_line(line, cut, qel_tools::LineSyntax::Timed);
            if (parsed.kind == InputLine::Kind::Timed) {
                rec.times_us.push_back(parsed.time_us);
                rec.pairs.push_back(parsed.pair);
            } else if (parsed.kind != InputLine::Kind::Blank) {
                report_malformed(name + ": ", number, line, "\"TIME A B\"");
                rec.malformed = true;
            }
            return true;
        },
        read_errno);
    if (!from_stdin) close(in);
    switch (end) {
    case ReadEnd::Error:
        qel_tools::report_errno(read_errno, "cannot read %s", name.c_str());
        return kExitIo;
    case ReadEnd::Signal:
        return 128 + qel_tools::stop_signal();
    case ReadEnd::Eof:
    case ReadEnd::Stopped:
        break;
    }
    return kExitOk;
}

// The trace goes where the library prints: standard output, or nowhere.
bool silence_stdout() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        qel_tools::report_errno(errno, "cannot open /dev/null");
        return false;
    }
    close(null);
    return true;
}

int run(int argc, char **argv) {
    qel_tools::set_program_name("qel-send");
    qel_tools::install_stop_signals();
    qel_tools::SendArgs args = qel_tools::parse_send_args(argc, argv);
    switch (args.action) {
    case qel_tools::SendArgs::Action::Usage:
        qel_tools::usage_error(args.error);
    case qel_tools::SendArgs::Action::Help:
        std::fputs(kHelp, stdout);
        return qel_tools::flush_stdout() == 0 ? kExitOk : kExitIo;
    case qel_tools::SendArgs::Action::Version:
        qel_tools::print_version();
        return qel_tools::flush_stdout() == 0 ? kExitOk : kExitIo;
    case qel_tools::SendArgs::Action::Run:
        break;
    }
    const SendOptions &o = args.options;
    const bool reads_stdin = o.source == SendOptions::Source::Stdin ||
                             (o.source == SendOptions::Source::Replay && o.replay_file == "-");

    // A closed standard stream would hand its number to the port, and the
    // trace would go down the line; put /dev/null there, and refuse to run
    // without the stream the run needs.
    const unsigned closed = qel_tools::fill_standard_descriptors();
    if ((closed & 2U) != 0 && !o.quiet) {
        qel_tools::report_errno(EBADF, "standard output");
        return kExitIo;
    }
    if ((closed & 1U) != 0 && reads_stdin) {
        qel_tools::report_errno(EBADF, "standard input");
        return kExitIo;
    }
    if (o.quiet && !silence_stdout()) return kExitIo;

    Recording rec;
    if (o.source == SendOptions::Source::Replay) {
        const int status = load_recording(o.replay_file, rec);
        if (status != kExitOk) return status;
    }

    // A terminal that a session uses is not ours to set raw.
    Probe probe;
    if (probe.open_device(o.device, o.force) == Probe::Result::InUse) {
        report_in_use(o.device);
        return kExitStartup;
    }
    errno = 0;
    const bool started = start_port(o, false);
    const int flushed = qel_tools::flush_stdout(errno); // the library flushes its own lines
    probe.close_device();
    if (!started) return kExitStartup;

    Plan plan{};
    plan.source = o.source;
    plan.pairs = &o.pairs;
    plan.rec = &rec;
    Sender sender(o, plan);
    if (flushed != 0) {
        qel_tools::report_errno(flushed, "write error on standard output");
        // The line takes frames, so the stop frame still goes.
        const char *stop_note = sender.send_stop_frame();
        if (stop_note != nullptr) qel_tools::report("%s", stop_note);
        return kExitIo;
    }
    if (o.source != SendOptions::Source::Replay || !rec.pairs.empty()) sender.run();
    const bool malformed = rec.malformed || sender.malformed();
    return sender.finish(malformed ? kExitMalformed : kExitOk);
}

} // namespace

int main(int argc, char **argv) {
    // Memory runs short only on a huge recording under a limit: say so,
    // instead of aborting with a core.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        qel_tools::report("out of memory");
        return kExitIo;
    }
}
