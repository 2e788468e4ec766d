// qel-send: start the port through the driver library and send command
// frames from the command line, from standard input, or from a recording,
// without losing one: each frame waits until the port can take it whole.

#include "qel_racecar_driver.h"
#include "send_input.h"
#include "tool_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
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
  -q, --quiet           no trace on standard output and no summary
  -h, --help            show this help and exit
      --version         show the version and exit

Standard input (DEVICE -): one "A B" pair per line, the two numbers
separated by blanks (spaces or tabs), with any number of leading zeros.
Blank lines are skipped. A log line ("TIME A B") is read too, its time
ignored. Any other line is reported with its number and skipped.

Log format (written by qel-car-sim --log, read by --replay): one frame per
line, "TIME A B", TIME being seconds since the recording began, such as
"12.345678 300 200".

Output: the library's start-up lines and a three-line hex trace of each
frame on standard output; errors and the summary "sent N frames to DEVICE
in T s" on standard error.

Exit status:
  0      every frame was sent
  1      DEVICE could not be opened or set up
  2      usage error; nothing was sent
  3      some input lines were malformed (reported and skipped)
  4      the line hung up before every frame was sent
  5      reading the input or writing standard output failed
  128+N  stopped by signal N: 129 SIGHUP, 130 SIGINT, 143 SIGTERM
)HELP";

// Sends frames one at a time and keeps the account of what went out.
class Sender {
public:
    enum class Stop { None, Signal, HungUp, Output };

    explicit Sender(const SendOptions &o) : opt_(o), start_(qel_tools::monotonic_now()) {}

    // Sends one frame once the port can take it, after the interval since
    // the last one. False when sending must stop; stop() says why.
    bool send(const Pair &p) {
        if (sent_ > 0 && opt_.interval_ms > 0 &&
            !pause_until(qel_tools::add_ns(last_, static_cast<int64_t>(opt_.interval_ms) * 1000000))) {
            return false;
        }
        if (!wait_for_room()) return false;
        errno = 0;
        send_cmd(p.first, p.second);
        const int trace_errno = errno; // the library flushes the trace itself
        ++sent_;
        last_ = qel_tools::monotonic_now();
        // Each trace goes out now: a loop driving the car wants to see it,
        // and a reader that went away must end the run at once.
        output_errno_ = qel_tools::flush_stdout(trace_errno);
        if (output_errno_ != 0) {
            stop_ = Stop::Output;
            return false;
        }
        return true;
    }

    bool pause_until(const timespec &deadline) {
        if (qel_tools::sleep_until(deadline)) return true;
        stop_ = Stop::Signal;
        return false;
    }

    Stop stop() const { return stop_; }

    // Prints why sending stopped, then (unless quiet) the summary; returns
    // the exit status. planned is 0 when the total is not known.
    int finish(uint64_t planned, int status_if_done) const {
        const double seconds = static_cast<double>(qel_tools::ns_between(start_, qel_tools::monotonic_now())) / 1e9;
        std::string count = std::to_string(sent_);
        if (stop_ != Stop::None && planned > 0) count += " of " + std::to_string(planned);
        int status = status_if_done;
        std::string why;
        switch (stop_) {
        case Stop::None:
            break;
        case Stop::Signal:
            why = std::string(" (stopped by ") + qel_tools::signal_name(qel_tools::stop_signal()) + ")";
            status = 128 + qel_tools::stop_signal();
            break;
        case Stop::HungUp:
            if (line_errno_ != 0) {
                qel_tools::report_errno(line_errno_, "%s: cannot wait for the line after %s frames",
                                        opt_.device.c_str(), count.c_str());
            } else {
                qel_tools::report("%s: the line hung up after %s frames", opt_.device.c_str(), count.c_str());
            }
            status = kExitHungUp;
            break;
        case Stop::Output:
            qel_tools::report_errno(output_errno_, "write error on standard output after %s frames", count.c_str());
            status = kExitIo;
            break;
        }
        if (!opt_.quiet) {
            qel_tools::report("sent %s frames to %s in %.3f s%s", count.c_str(), opt_.device.c_str(), seconds,
                              why.c_str());
        }
        return status;
    }

    // A stop signal came while waiting for input.
    void interrupted() { stop_ = Stop::Signal; }

private:
    // poll reports POLLOUT on a tty once its output queue is short, so a
    // frame is never refused for lack of room and the queue stays brief.
    bool wait_for_room() {
        for (;;) {
            short revents = 0;
            const int n = qel_tools::wait_for(fd, POLLOUT, -1, revents);
            if (n < 0) {
                if (errno != EINTR) {
                    line_errno_ = errno;
                    stop_ = Stop::HungUp;
                    return false;
                }
                if (qel_tools::stop_signal() != 0) {
                    stop_ = Stop::Signal;
                    return false;
                }
                continue;
            }
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                stop_ = Stop::HungUp;
                return false;
            }
            if ((revents & POLLOUT) != 0) return true;
        }
    }

    const SendOptions &opt_;
    timespec start_;
    timespec last_{};
    uint64_t sent_ = 0;
    Stop stop_ = Stop::None;
    int output_errno_ = 0;
    int line_errno_ = 0;
};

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

InputLine parse_input_line(std::string_view line, bool cut) {
    if (cut) return InputLine{InputLine::Kind::Malformed, {}, 0};
    return qel_tools::parse_line(line);
}

struct Recording {
    std::vector<uint64_t> times_us;
    std::vector<Pair> pairs;
    bool malformed = false;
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
            const InputLine parsed = parse_input_line(line, cut);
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

int start_port(const SendOptions &o) {
    errno = 0;
    if (qel_racecar_init(static_cast<int>(o.rate), o.device.c_str()) == 0) return kExitOk;
    const int err = errno;
    std::fflush(stdout);
    if (fd == -1) {
        qel_tools::report_errno(err, "cannot open %s", o.device.c_str());
    } else if (err == ENOTTY) {
        qel_tools::report("cannot open %s: not a terminal", o.device.c_str());
    } else {
        qel_tools::report_errno(err, "cannot set up %s at %ld bit/s", o.device.c_str(), o.rate);
    }
    return kExitStartup;
}

int send_arguments(const SendOptions &o) {
    Sender sender(o);
    for (const Pair &p : o.pairs) {
        if (!sender.send(p)) break;
    }
    return sender.finish(o.pairs.size(), kExitOk);
}

int send_stdin(const SendOptions &o) {
    Sender sender(o);
    uint64_t number = 0;
    bool malformed = false;
    int read_errno = 0;
    const ReadEnd end = read_lines(
        0,
        [&](std::string_view line, bool cut) {
            ++number;
            const InputLine parsed = parse_input_line(line, cut);
            switch (parsed.kind) {
            case InputLine::Kind::Blank:
                return true;
            case InputLine::Kind::Malformed:
                report_malformed("", number, line, "\"A B\"");
                malformed = true;
                return true;
            case InputLine::Kind::Pair:
            case InputLine::Kind::Timed:
                break;
            }
            return sender.send(parsed.pair);
        },
        read_errno);
    if (end == ReadEnd::Signal) sender.interrupted();
    if (end == ReadEnd::Error) {
        qel_tools::report_errno(read_errno, "cannot read standard input after %llu lines",
                                static_cast<unsigned long long>(number));
        sender.finish(0, kExitIo);
        return kExitIo;
    }
    return sender.finish(0, malformed ? kExitMalformed : kExitOk);
}

int send_recording(const SendOptions &o, const Recording &rec) {
    Sender sender(o);
    const timespec start = qel_tools::monotonic_now();
    for (std::size_t i = 0; i < rec.pairs.size(); ++i) {
        // Against the start, not the last frame, so that lateness does not add up.
        const uint64_t since_first_us = rec.times_us[i] > rec.times_us[0] ? rec.times_us[i] - rec.times_us[0] : 0;
        const auto due_ns = static_cast<int64_t>(static_cast<double>(since_first_us) * 1000.0 / o.speed);
        if (!sender.pause_until(qel_tools::add_ns(start, due_ns)) || !sender.send(rec.pairs[i])) break;
    }
    return sender.finish(rec.pairs.size(), rec.malformed ? kExitMalformed : kExitOk);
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

} // namespace

int main(int argc, char **argv) {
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

    errno = 0;
    const int started = start_port(o);
    const int flushed = qel_tools::flush_stdout(errno); // the library flushes its own lines
    if (started != kExitOk) return started;
    if (flushed != 0) {
        qel_tools::report_errno(flushed, "write error on standard output");
        return kExitIo;
    }

    switch (o.source) {
    case SendOptions::Source::Arguments:
        return send_arguments(o);
    case SendOptions::Source::Stdin:
        return send_stdin(o);
    case SendOptions::Source::Replay:
        return send_recording(o, rec);
    }
    return kExitOk;
}
