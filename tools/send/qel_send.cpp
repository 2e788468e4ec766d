// SPDX-License-Identifier: MIT
// qel-send: start the port through the driver library and send command
// frames from the command line, from standard input, or from a recording,
// without losing one: each frame waits until the port can take it whole.

#include "qel_racecar_driver.h"
#include "arbiter.h"
#include "control_socket.h"
#include "send_input.h"
#include "send_schedule.h"
#include "send_device.h"
#include "udev_rule.h"
#include "tool_common.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qel_tools::InputLine;
using qel_tools::Pair;
using qel_tools::SendOptions;
using qel_tools::LinkOwner;
using qel_tools::Probe;
using qel_tools::report_in_use;
using qel_tools::report_no_permission;
using qel_tools::report_orphan;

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
  or:  qel-send [OPTION]... --stop=A,B --listen=PATH DEVICE [-]
  or:  qel-send --udev-rule DEVICE
Start the serial line DEVICE through libqel_driver (raw, 8N1) and send
command frames to the car's controller: the A B pairs given as arguments,
one pair per line of standard input (-), or a recording made by
qel-car-sim --log, with its timing.

A and B are whole numbers 0..65535, sent in the order given. They are
carried unchanged; they mean what the car's controller makes of them.

Before each frame qel-send waits until the port can take all of it, so no
frame is dropped for lack of room, and the line sets the pace. A line that
takes nothing for longer than the driving source's timeout (--deadman's MS,
or the source's own; 1 s without one) is down, as after a hang-up, and
what waited for it never goes.

Options:
  -r, --rate=RATE       line rate in bit/s (default 115200), one of
                        2400, 4800, 9600, 38400, 115200, 460800
  -i, --interval-ms=N   wait N ms between frames given as arguments (default
                        0: as fast as the line takes them)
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
                        on with the latest command if it is fresh (newer
                        than --deadman's MS, else than 1 s; arguments always
                        are), else send the stop frame and wait for a new
                        one; input that ends while the line is down ends
                        the run (status 4); a DEVICE that does not exist
                        yet at the start is waited for
      --force           drive DEVICE even if it is the terminal of a running
                        session
      --trace=LEVEL     what reaches standard output: all (the default: the
                        start-up lines and each frame's trace), changes (the
                        start-up lines, and a frame's trace only when A or B
                        changes, and every stop frame's), or none; the notes
                        and the summary stay on standard error
  -q, --quiet           no trace on standard output, no notes (deadman,
                        outages) and no summary
      --listen=PATH     make the control socket PATH (mode 0660): programs
                        that connect drive the car as named sources, by
                        priority; standard input (-) is the source "stdin";
                        without -, the socket alone drives until a signal;
                        needs --stop
      --listen-group=GROUP  the socket's group (default: DEVICE's group)
      --source=NAME:PRIORITY:TIMEOUT_MS
                        declare a source (PRIORITY 0..255, higher wins, no
                        two alike; TIMEOUT_MS its own deadman); stdin has
                        priority 0 and --deadman's MS unless declared
      --lock=NAME:PRIORITY[:TIMEOUT_MS]
                        declare a lock: while engaged ("lock"; with a
                        timeout, also whenever "unlock" lines stop coming
                        for TIMEOUT_MS) every source below PRIORITY is
                        masked and the car has the stop frame
      --udev-rule=DEVICE  print a udev rule naming the USB serial adapter
                        behind DEVICE /dev/qel-car (by vendor, product and
                        serial, from sysfs) and exit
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
lines and lines whose first non-blank character is '#' are skipped. A
recording's times never go back.

Control socket (--listen): a client's first line is "source NAME"; then
"A B" and "release" lines (a lock: "lock" and "unlock"), each at most 256
bytes with its newline. The highest-priority source whose last command is
younger than its timeout drives. When the driver falls silent or its client
goes without "release", the car gets the stop frame, and the sources below
stay masked until it drives again or releases: the car goes to another
source only through a "release". Masked commands are dropped. Each client
gets one JSON object per line: at once, on every change, and at least once
a second ("line", "sent", "driver", "stopped", "lock", "you", "masked_by",
"held_for", "source", "priority", "delay_ms", "age_ms", "seq", "t_ms").
A bad line gets {"error": "..."} back; a refused connection gets one and
is closed. Try it: socat - UNIX-CONNECT:PATH

A planner feeding standard input through a pipe must flush each line
(python3 -u, stdbuf -oL), or its commands come late and in bursts.

Before the start-up qel-send refuses a DEVICE that is some session's
controlling terminal (a terminal in use), unless --force is given, and a
link made by qel-car-sim --link whose simulator is gone (DEVICE.lock beside
it is no longer held).

Output: the library's start-up lines and a three-line hex trace of each
frame on standard output; errors and the summary "sent N frames to DEVICE
in T s" on standard error, followed by the repeats, the deadman's stops,
whether the stop frame went, and each outage of the line with its length.

Exit status:
  0      every frame was sent
  1      DEVICE could not be opened or set up, is a terminal in use, or is
         a link left by a simulator that is gone; or the recording holds
         no frame, or its times go back (nothing was sent); or the control
         socket could not be made (PATH is in use, or is not a socket)
  2      usage error; nothing was sent
  3      some input lines were malformed (reported and skipped)
  4      the line hung up or took nothing for too long before every frame
         was sent (without --reconnect),
         or the input ended while the line was down (with --reconnect)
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

void report_malformed(const std::string &where, uint64_t number, const InputLine &parsed, std::string_view line,
                      const char *expected) {
    if (parsed.negative != 0) {
        qel_tools::report("%sline %llu: %c is negative (%s); values are 0..65535", where.c_str(),
                          static_cast<unsigned long long>(number), parsed.negative,
                          qel_tools::shown_line(parsed.negative_value).c_str());
        return;
    }
    qel_tools::report("%sline %llu: expected %s with A and B in 0..65535, got \"%s\"", where.c_str(),
                      static_cast<unsigned long long>(number), expected, qel_tools::shown_line(line).c_str());
}

InputLine parse_input_line(std::string_view line, bool cut, qel_tools::LineSyntax syntax) {
    if (cut) {
        InputLine malformed;
        malformed.kind = InputLine::Kind::Malformed;
        return malformed;
    }
    return qel_tools::parse_line(line, syntax);
}

// "1 frame", "2 frames".
std::string frames(uint64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

int64_t ns_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
timespec timespec_of(int64_t ns) { return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// What device, a link, leads to when that is not there; empty when device
// is no link or its target exists.
std::string gone_link_target(const std::string &device) {
    char target[PATH_MAX];
    const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    struct stat st {};
    if (qel_tools::file_status(device.c_str(), st)) return std::string();
    return std::string(target, static_cast<std::size_t>(n));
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
    } else if (fd == -1 && err == ENOENT && !gone_link_target(o.device).empty()) {
        qel_tools::report("cannot open %s: it links to %s, which is gone", o.device.c_str(),
                          gone_link_target(o.device).c_str());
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

using qel_tools::FrameKind;
using qel_tools::SendSchedule;
using qel_tools::Step;

int64_t now_ns() { return ns_of(qel_tools::monotonic_now()); }

// The I/O around the schedule: waits on standard input and the line, reads
// commands, writes frames once the port can take them whole, reconnects, and
// keeps the account for the summary.
class Sender : public qel_tools::ControlSink {
public:
    using End = SendSchedule::End;
    using Arbiter = qel_tools::Arbiter;

    // With --listen, arb and control are the sources' arbitration and the
    // control socket: what they choose goes to the schedule.
    Sender(const SendOptions &o, qel_tools::ScheduleOptions plan, Arbiter *arb = nullptr,
           qel_tools::ControlServer *control = nullptr)
        : opt_(o), start_(qel_tools::monotonic_now()), schedule_(std::move(plan), ns_of(start_)), arb_(arb),
          control_(control) {
        car_.start_ns = ns_of(start_);
        if (arb_ != nullptr) {
            car_.delay_ms.assign(arb_->decls().size(), -1.0);
            stdin_source_ = arb_->find("stdin");
            if (opt_.source == SendOptions::Source::Stdin && stdin_source_ != Arbiter::kNone) {
                arb_->connected(stdin_source_);
            }
        }
    }

    // What the arbitration chose, on the wire (or held for the line).
    void act(Arbiter::Action a, std::size_t s, Pair p, int64_t read_ns) override {
        if (a == Arbiter::Action::Nothing || schedule_.end() != End::Running) return;
        const int64_t now = now_ns();
        Step step;
        if (a == Arbiter::Action::Drive) {
            latest_source_ = s;
            latest_read_ns_ = read_ns;
            step = schedule_.command(now, p);
        } else {
            latest_source_ = Arbiter::kNone;
            note_stop();
            step = schedule_.command(now, opt_.stop, FrameKind::Deadman);
        }
        if (step.what == Step::What::Send) deliver(step);
    }

    // Runs until the plan or the input ends, or something stops the run.
    void run() {
        qel_tools::LineSplitter splitter;
        bool input_open = opt_.source == SendOptions::Source::Stdin;
        std::vector<pollfd> fds;
        // The car's owner starts with the stop: nobody drives yet.
        if (arb_ != nullptr) act(Arbiter::Action::Stop, Arbiter::kNone, Pair{}, 0);
        for (;;) {
            if (qel_tools::stop_signal() != 0) {
                schedule_.stop(End::Signal);
                break;
            }
            if (arb_ != nullptr) {
                act(arb_->tick(now_ns()), Arbiter::kNone, Pair{}, 0);
                publish(false);
            }
            const Step step = schedule_.next(now_ns());
            if (step.what == Step::What::End) break;
            if (step.what == Step::What::Send) {
                deliver(step);
                continue;
            }
            if (step.what == Step::What::Probe) {
                reconnect();
                continue;
            }
            // Nothing to do now: wait for input, the line, the clients, or the
            // next deadline.
            fds.clear();
            int input_slot = -1;
            int line_slot = -1;
            if (input_open) {
                input_slot = static_cast<int>(fds.size());
                fds.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
            }
            if (!schedule_.down()) { // events 0: a hang-up shows whatever is asked
                line_slot = static_cast<int>(fds.size());
                fds.push_back(pollfd{fd, 0, 0});
            }
            const std::size_t control_slot = fds.size();
            int64_t wake = step.wake_ns;
            if (control_ != nullptr) {
                control_->add_fds(fds);
                wake = std::min({wake, arb_->next_deadline(), control_->next_due()});
            }
            const timespec deadline = timespec_of(wake);
            const int n = qel_tools::wait_any(fds.data(), fds.size(), wake == INT64_MAX ? nullptr : &deadline);
            if (n < 0) {
                if (errno == EINTR) continue; // the check at the top sees a stop signal
                read_errno_ = errno;
                schedule_.stop(End::Input);
                break;
            }
            if (line_slot >= 0 && (fds[line_slot].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                schedule_.line_down(now_ns());
                let_go();
            }
            if (input_slot >= 0 && fds[input_slot].revents != 0) {
                input_open = read_input(splitter);
                if (!input_open && arb_ == nullptr) schedule_.input_ended();
                // With --listen the end of standard input is its source
                // leaving; the socket goes on driving.
                if (!input_open && arb_ != nullptr && stdin_source_ != Arbiter::kNone) {
                    const Arbiter::Action a = arb_->disconnected(stdin_source_, now_ns());
                    note("standard input ended%s", arb_->held_for() == stdin_source_ ? "; the stop is held for stdin" : "");
                    act(a, stdin_source_, Pair{}, now_ns());
                }
            }
            if (control_ != nullptr) {
                control_->service(fds.data() + control_slot, fds.size() - control_slot, now_ns(), *this);
            }
        }
    }

    // Sends the stop frame if the line still takes frames, then prints why
    // sending stopped and (unless quiet) the summary. Returns the exit status.
    int finish(int status_if_done) {
        const char *stop_note = send_stop_frame();
        if (control_ != nullptr) {
            publish(true);
            control_->flush_all();
        }
        const int64_t end_ns = now_ns();
        const double seconds = static_cast<double>(end_ns - ns_of(start_)) / 1e9;
        const End end = schedule_.end() == End::Running ? End::Done : schedule_.end();
        const uint64_t planned = schedule_.planned();
        const uint64_t sent = schedule_.commands_sent();
        std::string count = frames(sent);
        if (end != End::Done && planned > 0 && sent < planned) {
            count = std::to_string(sent) + " of " + frames(planned);
        }
        int status = status_if_done;
        std::string why;
        switch (end) {
        case End::Running:
        case End::Done:
            break;
        case End::Signal:
            why = std::string(" (stopped by ") + qel_tools::signal_name(qel_tools::stop_signal()) + ")";
            status = 128 + qel_tools::stop_signal();
            break;
        case End::HungUp:
            if (stalled_ms_ > 0) {
                qel_tools::report("%s: the line took nothing for %lld ms after %s; it is down", opt_.device.c_str(),
                                  static_cast<long long>(stalled_ms_), count.c_str());
            } else if (line_errno_ != 0) {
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
        case End::DownAtEnd:
            qel_tools::report("%s: the input ended while the line was down, after %s", opt_.device.c_str(),
                              count.c_str());
            status = kExitHungUp;
            break;
        }
        std::vector<int64_t> outages = schedule_.outages();
        const bool never_appeared = schedule_.waiting_to_appear();
        if (schedule_.down() && !never_appeared) outages.push_back(end_ns - schedule_.down_since_ns());
        if (!opt_.quiet) {
            std::string extra;
            const uint64_t repeats = schedule_.repeats_sent();
            const uint64_t stops = schedule_.deadman_stops();
            if (opt_.repeat_hz > 0) extra += ", " + std::to_string(repeats) + (repeats == 1 ? " repeat" : " repeats");
            if (opt_.deadman_ms > 0) {
                extra += ", " + std::to_string(stops) + (stops == 1 ? " deadman stop" : " deadman stops");
            }
            if (schedule_.appeared_after_ns() >= 0) {
                char waited[64];
                std::snprintf(waited, sizeof waited, "%.3f", static_cast<double>(schedule_.appeared_after_ns()) / 1e9);
                extra += "; waited " + std::string(waited) + " s for " + opt_.device + " to appear";
            } else if (never_appeared) {
                extra += "; " + opt_.device + " never appeared";
            }
            if (stop_note != nullptr) extra += std::string("; ") + stop_note;
            qel_tools::report("sent %s to %s in %.3f s%s%s", count.c_str(), opt_.device.c_str(), seconds, why.c_str(),
                              extra.c_str());
            for (std::size_t i = 0; i < outages.size(); ++i) {
                const bool last_open = schedule_.down() && !never_appeared && i + 1 == outages.size();
                qel_tools::report("outage %zu: %s was away for %.3f s%s", i + 1, opt_.device.c_str(),
                                  static_cast<double>(outages[i]) / 1e9, last_open ? ", until the end" : "");
            }
        }
        return status;
    }

    bool malformed() const { return malformed_; }
    void start_waiting() { schedule_.start_waiting(now_ns()); }

    // The last frame, if there is one and the line takes it within 1 s.
    // Returns what the summary says about it.
    const char *send_stop_frame() {
        switch (schedule_.final_stop()) {
        case SendSchedule::FinalStop::None:
            return nullptr;
        case SendSchedule::FinalStop::LineDown:
            return "stop frame not sent (the line is down)";
        case SendSchedule::FinalStop::Send:
            break;
        }
        if (fd < 0) return "stop frame not sent (the line is down)";
        const int64_t limit = now_ns() + 1000000000;
        for (;;) {
            const int64_t left_ms = (limit - now_ns()) / 1000000;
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
        route_trace(trace_filter_.traced(opt_.stop, true));
        send_cmd(opt_.stop.first, opt_.stop.second);
        qel_tools::flush_stdout();
        return "stop frame sent";
    }

private:
    // What the run meets on its way (the deadman, outages): on standard
    // error at every --trace level, not with --quiet.
    template <typename... Args> void note(const char *format, Args... args) {
        if (!opt_.quiet) qel_tools::report(format, args...);
    }

    // How long the line may take nothing before it counts as down: the
    // driving source's timeout, 1 s without one.
    int64_t stall_limit_ns() const {
        constexpr int64_t kDefault = 1000000000;
        if (arb_ != nullptr) return arb_->line_limit_ns(kDefault);
        return opt_.deadman_ms > 0 ? opt_.deadman_ms * int64_t{1000000} : kDefault;
    }

    // The line took nothing for the limit: what it holds is old by now and
    // never goes (the kernel's queue is dropped), and the line is down.
    void stalled(int64_t limit_ns) {
        tcflush(fd, TCOFLUSH);
        stalled_ms_ = limit_ns / 1000000;
        if (opt_.reconnect) {
            note("%s: the line took nothing for %lld ms; it is down", opt_.device.c_str(),
                 static_cast<long long>(stalled_ms_));
        }
        schedule_.send_failed(now_ns());
        let_go();
    }

    // One frame, once the port can take it whole, within the stall limit.
    // False when the run ends.
    bool deliver(const Step &step) {
        const int64_t limit_ns = stall_limit_ns();
        const int64_t give_up = now_ns() + limit_ns;
        for (;;) {
            short revents = 0;
            const int64_t left_ms = (give_up - now_ns() + 999999) / 1000000;
            if (left_ms <= 0) {
                stalled(limit_ns);
                return schedule_.end() == End::Running;
            }
            const int n = qel_tools::wait_for(fd, POLLOUT, static_cast<long>(left_ms), revents);
            if (n == 0) continue;
            if (n < 0) {
                if (errno != EINTR) {
                    line_errno_ = errno;
                    schedule_.stop(End::HungUp);
                    return false;
                }
                if (qel_tools::stop_signal() != 0) {
                    schedule_.stop(End::Signal);
                    return false;
                }
                continue;
            }
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                // The frame goes once the line is back, unless a newer one comes.
                schedule_.send_failed(now_ns());
                let_go();
                line_changed();
                return schedule_.end() == End::Running;
            }
            if ((revents & POLLOUT) != 0) break;
        }
        const bool stop = step.kind == FrameKind::Deadman || step.kind == FrameKind::Stale;
        route_trace(trace_filter_.traced(step.pair, stop));
        errno = 0;
        send_cmd(step.pair.first, step.pair.second);
        const int trace_errno = errno; // the library flushes the trace itself
        const int64_t wrote_ns = now_ns();
        schedule_.sent(wrote_ns);
        if (arb_ != nullptr) {
            car_.has_sent = true;
            car_.sent = step.pair;
            car_.sent_ns = wrote_ns;
            const bool stop_frame = step.kind == FrameKind::Deadman || step.kind == FrameKind::Stale;
            car_.sent_by = stop_frame ? Arbiter::kNone : latest_source_;
            if (step.kind == FrameKind::Command && latest_source_ != Arbiter::kNone && latest_read_ns_ > 0) {
                car_.delay_ms[latest_source_] = static_cast<double>(wrote_ns - latest_read_ns_) / 1e6;
                latest_read_ns_ = 0;
            }
        } else if (step.kind == FrameKind::Deadman) {
            note("no command for %ld ms: stop frame sent", opt_.deadman_ms);
        }
        // Each trace goes out now: a loop driving the car wants to see it,
        // and a reader that went away must end the run at once.
        output_errno_ = qel_tools::flush_stdout(trace_errno);
        if (output_errno_ != 0) {
            schedule_.stop(End::Output);
            return false;
        }
        return true;
    }

    // After a hang-up with --reconnect: the dead port is let go at once, as
    // a USB adapter that is held open comes back under another name.
    void let_go() {
        line_changed();
        if (!schedule_.down() || fd < 0) return;
        close(fd);
        fd = -1;
        if (stalled_ms_ == 0) note("%s: the line hung up; waiting for it to come back", opt_.device.c_str());
    }

    // Every client hears at once that the line went down or came back.
    void line_changed() {
        if (arb_ == nullptr) return;
        const bool up = !schedule_.down() && schedule_.end() == End::Running;
        if (car_.line_up == up) return;
        car_.line_up = up;
        publish(true);
    }

    void publish(bool force) {
        if (control_ != nullptr) control_->publish(car_, now_ns(), force);
    }

    // The note for a stop frame that the arbitration chose.
    void note_stop() {
        const std::size_t held = arb_->held_for();
        const char *name = held != Arbiter::kNone ? arb_->decls()[held].name.c_str() : "";
        switch (arb_->stopped()) {
        case qel_tools::StopReason::Deadman:
            note("%s: no command for %lld ms: stop frame sent", name,
                 static_cast<long long>(arb_->decls()[held].timeout_ns / 1000000));
            break;
        case qel_tools::StopReason::Lost:
            note("%s left without release: stop frame sent", name);
            break;
        case qel_tools::StopReason::Lock: {
            const std::size_t l = arb_->engaged_lock(now_ns());
            note("lock %s engaged: stop frame sent", l != Arbiter::kNone ? arb_->decls()[l].name.c_str() : "");
            break;
        }
        case qel_tools::StopReason::None:
        case qel_tools::StopReason::Start:
        case qel_tools::StopReason::Released:
        case qel_tools::StopReason::LineDown:
        case qel_tools::StopReason::Stale:
            break;
        }
    }

    // Looks for DEVICE and, once it is there, starts it again through the
    // library and sends what the schedule says.
    void reconnect() {
        Probe probe;
        switch (probe.open_device(opt_.device, opt_.force)) {
        case Probe::Result::Absent:
        case Probe::Result::Orphan: // a simulator may yet come back under the link
            schedule_.probe_failed(now_ns());
            return;
        case Probe::Result::InUse:
            schedule_.stop(End::InUse);
            return;
        case Probe::Result::Usable:
            break;
        }
        route_trace(true); // the start-up lines go where the trace goes
        errno = 0;
        const bool started = start_port(opt_, true);
        const int flushed = qel_tools::flush_stdout(errno); // the library flushes its own lines
        probe.close_device();
        if (flushed != 0) {
            output_errno_ = flushed;
            schedule_.stop(End::Output);
            return;
        }
        if (!started) { // not ready yet; looked at again shortly
            schedule_.probe_failed(now_ns());
            return;
        }
        const int64_t back = now_ns();
        note("%s: %s after %.3f s", opt_.device.c_str(), schedule_.waiting_to_appear() ? "appeared" : "back",
                          static_cast<double>(back - schedule_.down_since_ns()) / 1e9);
        const Step first = schedule_.line_back(back);
        stalled_ms_ = 0;
        if (arb_ != nullptr && schedule_.stale_age_ns() >= 0) arb_->stale(back);
        line_changed();
        if (schedule_.stale_age_ns() >= 0) {
            note("%s: the latest command is %.3f s old; not resumed%s, waiting for a new command",
                              opt_.device.c_str(), static_cast<double>(schedule_.stale_age_ns()) / 1e9,
                              first.what == Step::What::Send ? " (the stop frame goes instead)" : "");
        }
        if (first.what == Step::What::Send) deliver(first);
    }

    // Reads what standard input has; false once it has ended (or failed).
    bool read_input(qel_tools::LineSplitter &splitter) {
        static char chunk[65536];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        const int64_t read_at = now_ns();
        const int64_t silence = read_at - last_read_ns_;
        last_read_ns_ = read_at;
        uint64_t pairs = 0;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return true;
            read_errno_ = errno;
            schedule_.stop(End::Input);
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
            case InputLine::Kind::Pair: {
                ++pairs;
                if (arb_ != nullptr) {
                    act(arb_->command(stdin_source_, read_at), stdin_source_, parsed.pair, read_at);
                    go_on = schedule_.end() == End::Running;
                    return;
                }
                const Step step = schedule_.command(now_ns(), parsed.pair);
                if (step.what == Step::What::Send) go_on = deliver(step);
                return;
            }
            case InputLine::Kind::Timed:
            case InputLine::Kind::Malformed:
                report_malformed("", lines_, parsed, line, "\"A B\"");
                malformed_ = true;
                return;
            }
        };
        if (n == 0) {
            splitter.finish(each);
            return false;
        }
        splitter.feed(chunk, static_cast<std::size_t>(n), each);
        // Many commands in one read after a silence longer than the deadman:
        // the planner upstream holds its output back (a pipe's buffering).
        if (!burst_noted_ && opt_.deadman_ms > 0 && pairs > 1 && silence > opt_.deadman_ms * int64_t{1000000}) {
            burst_noted_ = true;
            note("%llu commands came at once after %.3f s without input; the planner upstream must flush each "
                 "line (python3 -u, stdbuf -oL)",
                 static_cast<unsigned long long>(pairs), static_cast<double>(silence) / 1e9);
        }
        return go_on;
    }

    // With --trace=changes the library's trace of a frame reaches standard
    // output only when the filter lets it: the library prints each frame,
    // so standard output is pointed at /dev/null for the others.
    void route_trace(bool traced) {
        if (opt_.trace != SendOptions::Trace::Changes || opt_.quiet || traced == routed_ || real_stdout_ < 0) return;
        std::fflush(stdout);
        if (dup2(traced ? real_stdout_ : null_stdout_, STDOUT_FILENO) >= 0) routed_ = traced;
    }

public:
    // Sets up --trace=changes: false (reported) when it cannot.
    bool prepare_trace() {
        if (opt_.trace != SendOptions::Trace::Changes || opt_.quiet) return true;
        real_stdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        null_stdout_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (real_stdout_ < 0 || null_stdout_ < 0) {
            qel_tools::report_errno(errno, "cannot set up --trace=changes");
            return false;
        }
        return true;
    }
    ~Sender() {
        route_trace(true);
        if (real_stdout_ >= 0) close(real_stdout_);
        if (null_stdout_ >= 0) close(null_stdout_);
    }

private:
    const SendOptions &opt_;
    qel_tools::TraceFilter trace_filter_{opt_.trace};
    int real_stdout_ = -1;
    int null_stdout_ = -1;
    bool routed_ = true; // standard output is the real one
    timespec start_{};
    SendSchedule schedule_;
    uint64_t lines_ = 0;
    int64_t last_read_ns_ = ns_of(start_);
    bool burst_noted_ = false;
    bool malformed_ = false;
    int output_errno_ = 0;
    int line_errno_ = 0;
    int read_errno_ = 0;
    int64_t stalled_ms_ = 0; // the line took nothing for this long (0: it did not stall)
    Arbiter *arb_ = nullptr;
    qel_tools::ControlServer *control_ = nullptr;
    qel_tools::CarView car_;
    std::size_t stdin_source_ = Arbiter::kNone;
    std::size_t latest_source_ = Arbiter::kNone; // whose command the schedule holds
    int64_t latest_read_ns_ = 0;
};

// "12.345678", a recording's time as written.
std::string seconds_text(uint64_t us) {
    char text[40];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return text;
}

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
    bool goes_back = false;
    const ReadEnd end = read_lines(
        in,
        [&](std::string_view line, bool cut) {
            ++number;
            const InputLine parsed = parse_input_line(line, cut, qel_tools::LineSyntax::Timed);
            if (parsed.kind == InputLine::Kind::Timed) {
                // A time that goes back is no recording qel-car-sim made (two
                // appended, say): its timing cannot be kept, so none is sent.
                if (!rec.times_us.empty() && parsed.time_us < rec.times_us.back()) {
                    qel_tools::report("%s: line %llu: the time goes back (%s s after %s s); a recording's times only "
                                      "go forward",
                                      name.c_str(), static_cast<unsigned long long>(number),
                                      seconds_text(parsed.time_us).c_str(), seconds_text(rec.times_us.back()).c_str());
                    goes_back = true;
                    return false;
                }
                rec.times_us.push_back(parsed.time_us);
                rec.pairs.push_back(parsed.pair);
            } else if (parsed.kind != InputLine::Kind::Blank) {
                report_malformed(name + ": ", number, parsed, line, "\"TIME A B\"");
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
    if (goes_back) return kExitStartup;
    if (rec.pairs.empty()) {
        qel_tools::report("%s: no frames in the recording; nothing to replay", name.c_str());
        return kExitStartup;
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

// --udev-rule DEVICE: the rule for the adapter behind DEVICE, on stdout.
int print_udev_rule(const std::string &device) {
    qel_tools::UsbAdapter adapter;
    std::string why;
    if (!qel_tools::read_usb_adapter(device, adapter, why)) {
        qel_tools::report("cannot make a udev rule for %s: %s", device.c_str(), why.c_str());
        return kExitStartup;
    }
    std::fputs(qel_tools::udev_rule_text(adapter, device).c_str(), stdout);
    return qel_tools::flush_stdout() == 0 ? kExitOk : kExitIo;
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
    case qel_tools::SendArgs::Action::UdevRule:
        return print_udev_rule(args.options.device);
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
    if ((closed & 2U) != 0 && !o.quiet && o.trace != SendOptions::Trace::None) {
        qel_tools::report_errno(EBADF, "standard output");
        return kExitIo;
    }
    if ((closed & 1U) != 0 && reads_stdin) {
        qel_tools::report_errno(EBADF, "standard input");
        return kExitIo;
    }
    if ((o.quiet || o.trace == SendOptions::Trace::None) && !silence_stdout()) return kExitIo;

    Recording rec;
    if (o.source == SendOptions::Source::Replay) {
        const int status = load_recording(o.replay_file, rec);
        if (status != kExitOk) return status;
    }

    // A terminal that a session uses is not ours to set raw.
    Probe probe;
    bool wait_to_appear = false;
    const Probe::Result found = probe.open_device(o.device, o.force);
    const int open_errno = errno;
    switch (found) {
    case Probe::Result::InUse:
        report_in_use(o.device);
        return kExitStartup;
    case Probe::Result::Orphan:
        if (!o.reconnect) {
            report_orphan(o.device, probe.owner());
            return kExitStartup;
        }
        if (!o.quiet) {
            qel_tools::report("%s is a link left by a qel-car-sim that is gone; waiting for a simulator to take it over",
                              o.device.c_str());
        }
        wait_to_appear = true;
        break;
    case Probe::Result::Absent:
        // With --reconnect a device that is not there yet (a USB adapter
        // still being enumerated at boot) is waited for.
        if (o.reconnect && open_errno == ENOENT) {
            if (!o.quiet) qel_tools::report("%s does not exist yet; waiting for it to appear", o.device.c_str());
            wait_to_appear = true;
        }
        break;
    case Probe::Result::Usable:
        // Said once, here: the library would add its own lines about it.
        if (!probe.terminal()) {
            qel_tools::report("cannot open %s: not a terminal (a serial port or a pseudo-terminal is needed)",
                              o.device.c_str());
            return kExitStartup;
        }
        break;
    }
    qel_tools::ScheduleOptions plan = qel_tools::ScheduleOptions::from(o);
    plan.times_us = std::move(rec.times_us);
    if (o.source == SendOptions::Source::Replay) plan.pairs = std::move(rec.pairs);

    // With --listen every source has its own deadman, kept by the
    // arbitration; after an outage the latest command is fresh only while
    // younger than its source's timeout, which the arbitration has also seen.
    std::unique_ptr<qel_tools::Arbiter> arb;
    std::unique_ptr<qel_tools::ControlServer> control;
    if (!o.listen_path.empty()) {
        plan.deadman_ns = 0;
        for (const qel_tools::SourceDecl &d : o.decls) {
            if (!d.lock && d.timeout_ns > plan.fresh_ns) plan.fresh_ns = d.timeout_ns;
        }
        arb.reset(new qel_tools::Arbiter(o.decls, now_ns()));
        control.reset(new qel_tools::ControlServer(*arb, o.quiet));
        if (!control->open(o.listen_path, o.listen_group, o.device)) return kExitStartup;
    }
    if (wait_to_appear) {
        fd = -1;
        Sender sender(o, std::move(plan), arb.get(), control.get());
        if (!sender.prepare_trace()) return kExitIo;
        sender.start_waiting();
        sender.run();
        return sender.finish(rec.malformed || sender.malformed() ? kExitMalformed : kExitOk);
    }
    errno = 0;
    const bool started = start_port(o, false);
    const int flushed = qel_tools::flush_stdout(errno); // the library flushes its own lines
    probe.close_device();
    if (!started) return kExitStartup;

    Sender sender(o, std::move(plan), arb.get(), control.get());
    if (!sender.prepare_trace()) return kExitIo;
    if (flushed != 0) {
        qel_tools::report_errno(flushed, "write error on standard output");
        // The line takes frames, so the stop frame still goes.
        const char *stop_note = sender.send_stop_frame();
        if (stop_note != nullptr) qel_tools::report("%s", stop_note);
        return kExitIo;
    }
    sender.run();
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
