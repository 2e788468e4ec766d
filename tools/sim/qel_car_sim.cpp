// SPDX-License-Identifier: MIT
// qel-car-sim: the controller's end of the line, for work without a car.
//
// Listens on a new pseudo-terminal set up like the real line (or on a real
// serial device), decodes every frame that arrives, and can record the
// good ones for qel-send --replay.

#include "frame_reader.h"
#include "frame_timing.h"
#include "tool_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qel_tools::Stamp;

// main() returns these, or 128 plus the signal number when a signal stopped the run.
enum Exit : int {
    kExitGood = 0,
    kExitBadFrames = 1,
    kExitFailed = 3,
};

constexpr const char kHelp[] = R"HELP(Usage: qel-car-sim [OPTION]...
Stand in for the car's controller: decode the command frames that arrive on
a serial line and print one line for each.

By default qel-car-sim makes a new pseudo-terminal, set up like the car's
line (raw, 8N1), and prints "listening on PATH"; an application opens PATH
as it would open /dev/ttyUSB0. With --device it listens on an existing
serial device instead, such as a USB adapter wired to the board's port.

A and B are carried unchanged; they mean what the car's controller makes
of them.

Options:
  -d, --device=PATH       listen on this serial device, set up raw 8N1 at
                          --rate, instead of on a new pseudo-terminal
  -r, --rate=RATE         line rate in bit/s (default 115200), one of
                          2400, 4800, 9600, 38400, 115200, 460800
      --link=PATH         make PATH a symbolic link to the new pseudo-terminal
                          (a stale link from an earlier run is replaced), and
                          hold PATH.lock beside it while running, which
                          qel-send checks before it drives PATH
  -n, --frames=N          stop after exactly N frames (default: no limit);
                          fewer is a failure (exit 1, "expected N frames,
                          got M")
  -i, --idle-ms=N         stop after N ms without input, counted from the
                          start and then from the last input (default:
                          never; -i 0 stops at once, before reading)
  -t, --timestamps=KIND   time stamp each frame line: a absolute (wall clock,
                          seconds since 1970), A absolute local date and
                          time, ISO 8601 with the UTC offset, such as
                          (2024-06-10T11:39:05.123456+02:00), d delta since
                          the previous frame, z since the start (default:
                          none)
      --log=FILE          write each good frame to FILE as "TIME A B"; an
                          existing FILE is refused (exit 3) unless --force
      --force             with --log: replace FILE if it exists
  -q, --quiet             print only the summary
  -h, --help              show this help and exit
      --version           show the version and exit

Frame lines read "frame 1: a=300 b=200 check=f5 ok", or "bad (...)" with what
was wrong. The decoder resynchronises on its own: bytes outside any frame
are skipped and counted, and a good frame is never lost behind bad bytes.

Log format (read by qel-send --replay): one good frame per
line, "TIME A B", TIME being seconds since qel-car-sim started, such as
"12.345678 300 200".

It stops on SIGINT, SIGTERM or SIGHUP, after --frames, after --idle-ms, or
when the line hangs up. A signal that was ignored when qel-car-sim started
stays ignored: a script's background job (bash without job control) starts
with SIGINT ignored, so scripts stop the simulator with SIGTERM.

The summary is printed in every case, on standard output (on standard error
if standard output has failed): a timing line with the frame rate and the
smallest, median and largest gap between frames, then "received N frames:
G good, B bad, S bytes skipped".

Exit status:
  0      every frame was good
  1      some frames were bad, or fewer than --frames arrived
  2      usage error
  3      the line could not be set up or hung up, the link could not be
         made, the log file exists (without --force), or writing the log
         or standard output failed
  128+N  stopped by signal N: 129 SIGHUP, 130 SIGINT, 143 SIGTERM
)HELP";

// An empty string means the option was not given, which is why parse() refuses empty values for
// device, link and log.
struct Options {
    std::string device;
    long rate = qel_tools::kDefaultRate;
    // Must name the same speed as rate: parse() sets both from one table entry, open_device()
    // compares the line with this one and prints the other.
    speed_t rate_code = B115200;
    std::string link;
    uint64_t frames = 0; // 0: no limit
    long idle_ms = -1;   // -1: never
    Stamp stamp = Stamp::None;
    std::string log;
    bool quiet = false;
    bool force = false; // --force: --log may replace an existing file
};

// Values from 256 up cannot collide with the character codes that getopt_long returns for the
// short options in the same switch.
enum LongOnly : int { kVersion = 256, kLink, kLog, kForce };

// With a null flag pointer getopt_long returns the last column, so a long option reaches the same
// case as its short letter. The all-zero entry ends the table.
const option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"rate", required_argument, nullptr, 'r'},
    {"link", required_argument, nullptr, kLink},
    {"frames", required_argument, nullptr, 'n'},
    {"idle-ms", required_argument, nullptr, 'i'},
    {"timestamps", required_argument, nullptr, 't'},
    {"log", required_argument, nullptr, kLog},
    {"force", no_argument, nullptr, kForce},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

std::string quoted(const char *text) { return "'" + qel_tools::shown_line(text) + "'"; }

// Relies on usage_error() not returning: the rate case, for one, dereferences its pointer right
// after the null check. Checks on single values happen in the switch, and those on combinations
// after the loop, so the order of options does not matter.
Options parse(int argc, char **argv) {
    Options o;
    // Silences getopt's own messages. The leading ':' in the option string makes a missing
    // argument come back as ':' rather than '?', and both end in the default case.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":d:r:n:i:t:qh", kLongOptions, nullptr);
        if (c == -1) break;
        const char *value = optarg;
        uint64_t n = 0;
        switch (c) {
        case 'd':
            o.device = value;
            if (o.device.empty()) qel_tools::usage_error("--device needs a path");
            break;
        case 'r': {
            const qel_tools::Rate *rate = qel_tools::find_rate(value);
            if (rate == nullptr) qel_tools::usage_error(qel_tools::bad_rate_message("--rate", qel_tools::shown_line(value)));
            o.rate = rate->bps;
            o.rate_code = rate->code;
            break;
        }
        case kLink:
            o.link = value;
            if (o.link.empty()) qel_tools::usage_error("--link needs a path");
            break;
        case 'n':
            // Zero is refused because Options and FrameReader take 0 as "no limit". The upper
            // bound keeps eight bytes per frame, as counted_bytes() multiplies, within 64 bits.
            if (!qel_tools::parse_decimal(value, UINT64_MAX / 8, n) || n == 0) {
                qel_tools::usage_error("--frames needs a count of 1 or more, got " + quoted(value));
            }
            o.frames = n;
            break;
        case 'i':
            // The bound is one day. Zero is valid and differs from the default -1: it makes run()
            // stop before its first read.
            if (!qel_tools::parse_decimal(value, 86400000, n)) {
                qel_tools::usage_error("--idle-ms needs a whole number of milliseconds, got " + quoted(value));
            }
            o.idle_ms = static_cast<long>(n);
            break;
        case 't':
            if (std::strcmp(value, "a") == 0) {
                o.stamp = Stamp::Absolute;
            } else if (std::strcmp(value, "A") == 0) {
                o.stamp = Stamp::AbsoluteDate;
            } else if (std::strcmp(value, "d") == 0) {
                o.stamp = Stamp::Delta;
            } else if (std::strcmp(value, "z") == 0) {
                o.stamp = Stamp::Zero;
            } else {
                qel_tools::usage_error("--timestamps is a (absolute), A (absolute with the date), d (delta) or z (since the start), got " +
                                       quoted(value));
            }
            break;
        case kLog:
            o.log = value;
            if (o.log.empty()) qel_tools::usage_error("--log needs a file name");
            break;
        case kForce:
            o.force = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            std::fputs(kHelp, stdout);
            // Flushes before exiting so that help text that could not be written gives exit status
            // 3 and not 0.
            std::exit(qel_tools::flush_stdout() == 0 ? 0 : kExitFailed);
        case kVersion:
            qel_tools::print_version();
            std::exit(qel_tools::flush_stdout() == 0 ? 0 : kExitFailed);
        default: // ':' or '?'
            qel_tools::usage_error(qel_tools::option_error(c, kLongOptions, argc, argv));
        }
    }
    // optind is the first argument that getopt did not take as an option or its value; this
    // program has no positional arguments.
    if (optind < argc) qel_tools::usage_error("unexpected argument " + quoted(argv[optind]));
    if (o.force && o.log.empty()) qel_tools::usage_error("--force goes with --log");
    if (!o.device.empty() && !o.link.empty()) {
        qel_tools::usage_error("--link names a new pseudo-terminal; it does not go with --device");
    }
    return o;
}

// Raw 8N1 at the rate, as the library sets up the car's line; a read
// returns at once with what has arrived.
bool configure_line(int line, speed_t code) {
    termios t;
    std::memset(&t, 0, sizeof t);
    // The input, output and local flags stay zero from the memset, so there is no echo, line
    // editing or newline translation that would alter frame bytes. Leaving out PARENB and CSTOPB
    // gives no parity and one stop bit; CLOCAL ignores the modem control lines.
    t.c_cflag = CLOCAL | CREAD | CS8;
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(line, TCSANOW, &t) == 0;
}

// The line's two descriptors: the one read, and the slave of a pty, held so
// that the line stays up between applications (the master would otherwise
// read EIO each time one closes the port).
struct Line {
    // Polled and read by Session::run(): the device itself, or the master side of the pty.
    int in = -1;
    // Stays -1 for a real device.
    int held = -1;
    // The path shown to the user. For a pty it is also the link's target and the text of the lock
    // file.
    std::string name;
};

// Opens, checks that it is a terminal, sets it up, then reads the settings back. On failure it has
// already reported the reason, and main() exits at once, which closes the descriptor.
bool open_device(const Options &o, Line &line) {
    // O_NONBLOCK keeps open() from waiting for a carrier signal, and O_NOCTTY keeps the line from
    // becoming the controlling terminal, where a hang-up would signal this process.
    line.in = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.in < 0) {
        qel_tools::report_errno(errno, "cannot open %s", o.device.c_str());
        return false;
    }
    line.name = o.device;
    termios t;
    if (tcgetattr(line.in, &t) != 0) {
        // ENOTTY means a plain file or another kind of device, which gets a clearer message than
        // the system's error text.
        if (errno == ENOTTY) {
            qel_tools::report("cannot use %s: not a terminal", o.device.c_str());
        } else {
            qel_tools::report_errno(errno, "cannot use %s", o.device.c_str());
        }
        return false;
    }
    if (!configure_line(line.in, o.rate_code)) {
        qel_tools::report_errno(errno, "cannot set up %s", o.device.c_str());
        return false;
    }
    // Drivers may accept the call and keep another rate.
    if (tcgetattr(line.in, &t) != 0 || cfgetospeed(&t) != o.rate_code || cfgetispeed(&t) != o.rate_code) {
        qel_tools::report("cannot set up %s: it does not run at %ld bit/s", o.device.c_str(), o.rate);
        return false;
    }
    tcflush(line.in, TCIFLUSH); // what came before we listened is not ours
    return true;
}

// Order matters: the slave can be opened only after grantpt() and unlockpt() on the master. The
// short-circuit chain stops at the first step that fails.
bool open_pty(const Options &o, Line &line) {
    line.in = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (line.in < 0 || grantpt(line.in) != 0 || unlockpt(line.in) != 0 ||
        ptsname_r(line.in, name, sizeof name) != 0) {
        qel_tools::report_errno(errno, "cannot make a pseudo-terminal");
        return false;
    }
    line.name = name;
    line.held = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Settings made through the slave belong to the terminal, not to this descriptor, so an
    // application that opens the path later finds the line already raw.
    if (line.held < 0 || !configure_line(line.held, o.rate_code)) {
        qel_tools::report_errno(errno, "cannot set up %s", name);
        return false;
    }
    return true;
}

// access() follows symbolic links, so a dangling link counts as absent.
bool path_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Where the link at path points, or "" when there is no link there
// (errno tells why).
std::string link_target(const std::string &path) {
    char target[PATH_MAX + 1];
    const ssize_t len = readlink(path.c_str(), target, PATH_MAX);
    // An empty result is ambiguous by itself; place_link() reads errno straight afterwards to tell
    // "nothing there" from "not a link".
    if (len < 0) return "";
    // readlink() does not terminate the text, so the length it returned has to be used.
    return std::string(target, static_cast<std::size_t>(len));
}

// The claim on a link: LINK.lock beside it, locked (flock) for as long as
// this simulator runs, and holding the path of its pty. qel-send drives the
// link only while the lock is held and the link leads to that pty, so a
// link left by a killed simulator never leads it into another program's pty.
struct LinkLock {
    std::string path;
    // The locked descriptor, -1 while nothing is held. Closing it gives up the lock.
    int number = -1;
    std::string previous; // the pty an earlier holder named, if any
};

// For example "/tmp/car" gives "/tmp/car.lock".
std::string lock_path_of(const std::string &link) { return link + ".lock"; }

// Opens or creates the lock file, locks it, confirms that it is still the file at that path, then
// reads the pty named by the holder before. On success the descriptor stays open in lock.number,
// and release_link_lock() must close it.
bool take_link_lock(const std::string &link, LinkLock &lock) {
    lock.path = lock_path_of(link);
    for (;;) {
        // There is no O_TRUNC because the lock is not ours yet: the file may belong to a running
        // simulator, and its old text is read below. O_NOFOLLOW refuses a symbolic link at the
        // lock path.
        const int n = open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (n < 0) {
            qel_tools::report_errno(errno, "cannot link %s: cannot open %s", link.c_str(), lock.path.c_str());
            return false;
        }
        // LOCK_NB fails at once instead of waiting for the other holder to finish. The kernel
        // drops the lock when the process ends, even if it was killed, so a leftover file does not
        // block the next run.
        if (flock(n, LOCK_EX | LOCK_NB) != 0) {
            // Saved because close() may change errno.
            const int err = errno;
            close(n);
            if (err == EWOULDBLOCK) {
                qel_tools::report("cannot link %s: another qel-car-sim holds %s", link.c_str(), lock.path.c_str());
            } else {
                qel_tools::report_errno(err, "cannot link %s: cannot lock %s", link.c_str(), lock.path.c_str());
            }
            return false;
        }
        // The holder before us may have removed the file as we opened it:
        // the lock counts only on the file that is still at the path.
        struct stat held {};
        struct stat there {};
        if (!qel_tools::file_status(n, held) || !qel_tools::file_status(lock.path.c_str(), there) ||
            held.st_ino != there.st_ino || held.st_dev != there.st_dev) {
            // The lock is on a file no longer at the path, so another process could lock the new
            // one. Starting over opens or creates the current file.
            close(n);
            continue;
        }
        char text[PATH_MAX + 2];
        // The text is not terminated, so its length comes from got. A newly created file gives 0
        // and leaves previous empty.
        const ssize_t got = pread(n, text, sizeof text - 1, 0);
        if (got > 0) {
            lock.previous.assign(text, static_cast<std::size_t>(got));
            // Drops the newline that record_link_lock() adds, so that place_link() can compare the
            // path with a link's target.
            if (!lock.previous.empty() && lock.previous.back() == '\n') lock.previous.pop_back();
        }
        lock.number = n;
        return true;
    }
}

// Writes the pty's path into the held lock file.
bool record_link_lock(const std::string &link, LinkLock &lock, const std::string &pty) {
    const std::string text = pty + "\n";
    // Truncating first matters when the new path is shorter: "/dev/pts/3" written over
    // "/dev/pts/12" would leave an extra newline behind. A short write counts as failure, since a
    // partial path could name another pty.
    if (ftruncate(lock.number, 0) != 0 ||
        pwrite(lock.number, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        qel_tools::report_errno(errno, "cannot link %s: cannot write %s", link.c_str(), lock.path.c_str());
        return false;
    }
    return true;
}

// Removes the lock file while still holding it, then lets it go.
void release_link_lock(LinkLock &lock) {
    // Makes a second call, or a call without a lock, do nothing.
    if (lock.number < 0) return;
    // Closing first would let another simulator lock this file, only for the unlink to remove it
    // from under its new holder. One that opened the file before the unlink notices through the
    // inode check in take_link_lock().
    unlink(lock.path.c_str());
    close(lock.number);
    lock.number = -1;
}

// Points path at target. An old link to a pty that is gone (its node goes
// when its master is closed) is replaced; anything else in the way is an
// error. The link is made under a temporary name and renamed into place,
// so path never names a half-made link.
bool place_link(const std::string &path, const std::string &target, const std::string &ours_before) {
    // Cleared so that the tests below see the error of this readlink() and not an older one.
    errno = 0;
    const std::string old = link_target(path);
    if (old.empty()) {
        // readlink() gives EINVAL for something that exists but is not a symbolic link; it is left
        // alone.
        if (errno == EINVAL) {
            qel_tools::report("cannot link %s: it exists and is not a symbolic link", path.c_str());
            return false;
        }
        // ENOENT means that the path is free, the ordinary case. Other errors, such as a directory
        // without access, end here.
        if (errno != ENOENT) {
            qel_tools::report_errno(errno, "cannot link %s", path.c_str());
            return false;
        }
    } else if (old == target) {
        // Our own new pty: its number was free again, so the old holder is gone.
    } else if (old == ours_before) {
        // Left by a simulator that is gone (its lock is ours now), even if
        // another program has the pty's number by now.
    } else if (path_exists(old)) {
        // Reached only when the target is neither our new pty nor the one in the lock file, so
        // something else may be using it.
        qel_tools::report("cannot link %s: it points at %s, which is in use", path.c_str(), old.c_str());
        return false;
    } else if (old.compare(0, 9, "/dev/pts/") != 0) {
        // Compares the nine characters of the prefix. A dangling link to "/dev/pts/7" may be
        // replaced, but one to "/home/x" was probably made by someone for another purpose and is
        // kept.
        qel_tools::report("cannot link %s: it points at %s, which is not a pseudo-terminal", path.c_str(),
                          old.c_str());
        return false;
    }
    // The process number keeps simulators that run at the same time from sharing a temporary name,
    // for example "/tmp/car.tmp4242".
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    // symlink() fails if the name exists, and a killed run that had the same process number may
    // have left one.
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        qel_tools::report_errno(errno, "cannot link %s", path.c_str());
        return false;
    }
    // rename() replaces an old link in one step, where symlink() straight onto path would fail
    // with EEXIST.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        qel_tools::report_errno(errno, "cannot link %s", path.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes the link only if it is still ours.
void remove_link(const std::string &path, const std::string &target) {
    // Another program may have pointed the link elsewhere during the run. A missing link gives "",
    // which does not match a pty's path either.
    if (link_target(path) == target) unlink(path.c_str());
}

// Used only for the absolute stamps. This clock can be set while the program runs, so gaps, idle
// time and log times use the monotonic one.
int64_t wall_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Decodes what arrives and reports each frame.
class Session {
public:
    // Keeps a reference to the options, which must outlive the session, and a log pointer that may
    // be null and that main() closes. Construction sets the zero point for log times, for stamps
    // since the start and for the first idle period.
    Session(const Options &o, std::FILE *log)
        : opt_(o), log_(log), reader_(o.frames), start_(qel_tools::monotonic_now()) {}

    // Runs until a stop; returns the exit status it calls for.
    int run(const Line &line) {
        static uint8_t chunk[4096];
        timespec last_input = start_;
        while (!reader_.full() && ok_) {
            long timeout = -1;
            if (opt_.idle_ms >= 0) {
                // Recomputed on each pass, so wake-ups that bring no input do not extend the idle
                // period. With a limit of 0 nothing is left on the first pass and the loop ends
                // before any read.
                const int64_t left_ns = static_cast<int64_t>(opt_.idle_ms) * 1000000 -
                                        qel_tools::ns_between(last_input, qel_tools::monotonic_now());
                if (left_ns <= 0) break;
                // Rounds up to whole milliseconds: 400000 ns left gives 1. Rounding down would
                // give 0 and spin through the last part of a millisecond.
                timeout = static_cast<long>((left_ns + 999999) / 1000000);
            }
            short revents = 0;
            const int ready = qel_tools::wait_for(line.in, POLLIN, timeout, revents);
            if (ready < 0) {
                // A stop signal leaves by the normal path, so finish(), the summary and the
                // cleanup in main() still run. Any other interruption just waits again.
                if (errno == EINTR && qel_tools::stop_signal() != 0) break;
                if (errno == EINTR) continue;
                return failed(errno, "cannot wait for " + line.name);
            }
            if (ready == 0) continue; // the idle check above ends the loop
            ssize_t n = 0;
            // Input is read before a hang-up is considered, so bytes that came in ahead of it are
            // still decoded.
            if ((revents & POLLIN) != 0) {
                n = read(line.in, chunk, sizeof chunk);
                // EAGAIN and EINTR mean only that nothing was read this time; n stays negative and
                // the loop goes on unless the line also hung up.
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // A terminal whose other side is gone fails reads with EIO, so this is
                    // reported as a hang-up and not as a read error.
                    if (errno == EIO) return hung_up(line);
                    return failed(errno, "cannot read " + line.name);
                }
            }
            if (n > 0) {
                // Only received bytes restart the idle period, whether or not they complete a
                // frame. The same time serves as arrival time for every frame the chunk completes.
                last_input = qel_tools::monotonic_now();
                show(reader_.feed(chunk, static_cast<std::size_t>(n)), last_input);
            } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return hung_up(line);
            }
        }
        // Reports a frame cut off by the end of input. It can itself clear ok_ if the output
        // fails, so the status is worked out afterwards.
        if (ok_) show(reader_.finish(), qel_tools::monotonic_now());
        return ok_ ? kExitGood : kExitFailed;
    }

    // Always printed: on stdout while it works, else on stderr.
    void summary() {
        const std::string text = gaps_.summary() + "\n" + qel_tools::summary(reader_) + "\n";
        // If the flush fails, control falls through and the whole text goes to standard error.
        if (stdout_ok_) {
            std::fputs(text.c_str(), stdout);
            if (qel_tools::flush_stdout() == 0) return;
        }
        std::fputs(text.c_str(), stderr);
    }

    bool bad_frames() const { return reader_.bad() != 0; }
    uint64_t frames() const { return reader_.frames(); }

private:
    // Numbers, times, prints and logs one batch. All its frames share one arrival time, so frames
    // from the same read are recorded with gaps of 0. Write errors are not returned: failed()
    // clears ok_, which ends the loop in run().
    void show(const std::vector<qel_tools::Frame> &frames, const timespec &arrived) {
        if (frames.empty()) return;
        const int64_t since_start = qel_tools::ns_between(start_, arrived);
        const bool on_wall_clock = opt_.stamp == Stamp::Absolute || opt_.stamp == Stamp::AbsoluteDate;
        // Read once for the batch, so its frames carry the same absolute stamp.
        const int64_t wall = on_wall_clock ? wall_ns() : 0;
        for (const qel_tools::Frame &f : frames) {
            ++number_;
            // Bad frames count in the timing too, and so do frames that --quiet does not print.
            gaps_.add(since_start);
            if (!opt_.quiet && stdout_ok_) {
                int64_t stamp = since_start;
                if (on_wall_clock) stamp = wall;
                // The first frame has no predecessor and shows 0. After that, arrivals at 4500000
                // and 5200000 ns give 700000, printed as "(0.000700) ".
                if (opt_.stamp == Stamp::Delta) stamp = number_ == 1 ? 0 : since_start - previous_;
                std::printf("%s%s\n", qel_tools::stamp_text(opt_.stamp, stamp).c_str(),
                            qel_tools::describe(number_, f).c_str());
            }
            // Independent of --quiet and of the stamp kind: the log takes the time since the start
            // in every case, and only frames with status Ok.
            if (log_ != nullptr && f.status == qel_tools::Frame::Status::Ok) {
                std::fprintf(log_, "%s\n", qel_tools::log_line(since_start, f.a, f.b).c_str());
            }
            previous_ = since_start;
        }
        // Flushed after each batch so that lines appear at once even when standard output is a
        // pipe, and so that an error is noticed while running.
        if (stdout_ok_ && !opt_.quiet) {
            const int err = qel_tools::flush_stdout();
            if (err != 0) {
                stdout_ok_ = false;
                failed(err, "write error on standard output");
            }
        }
        // fflush() reports what is written now, while ferror() also catches a failure from an
        // earlier fprintf() in the batch.
        if (log_ != nullptr && (std::fflush(log_) != 0 || std::ferror(log_) != 0)) {
            failed(errno, "write error on " + opt_.log);
        }
    }

    // Clears ok_ as well as returning the failure status, like failed(), but there is no errno to
    // report.
    int hung_up(const Line &line) {
        qel_tools::report("%s: the line hung up", line.name.c_str());
        ok_ = false;
        return kExitFailed;
    }

    // run() returns the result directly; show() ignores it and relies on ok_ being false.
    int failed(int err, const std::string &what) {
        qel_tools::report_errno(err, "%s", what.c_str());
        ok_ = false;
        return kExitFailed;
    }

    const Options &opt_;
    std::FILE *log_;
    qel_tools::FrameReader reader_;
    qel_tools::GapStats gaps_;
    timespec start_;
    uint64_t number_ = 0;
    // Arrival of the last frame shown, in ns since start_; for --timestamps=d.
    int64_t previous_ = 0;
    // Cleared when a flush in show() fails: stops further frame lines and sends the summary to
    // standard error.
    bool stdout_ok_ = true;
    // False after any failure or hang-up. A log error clears this but not stdout_ok_, so the
    // summary can still go to standard output.
    bool ok_ = true;
};

} // namespace

int main(int argc, char **argv) {
    qel_tools::set_program_name("qel-car-sim");
    // Before anything exists that a signal would have to clean up.
    qel_tools::install_stop_signals();
    const Options o = parse(argc, argv);

    // Has to come before the opens below: open() takes the lowest free descriptor, so if standard
    // output were closed, the log or the pty could become descriptor 1 and receive the frame
    // lines.
    if ((qel_tools::fill_standard_descriptors() & 2U) != 0) {
        qel_tools::report_errno(EBADF, "standard output");
        return kExitFailed;
    }

    std::FILE *log = nullptr;
    if (!o.log.empty()) {
        // An existing recording is not overwritten unless --force says so.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.force ? O_TRUNC : O_EXCL);
        const int n = open(o.log.c_str(), flags, 0644);
        // Only O_EXCL, used without --force, leads to EEXIST here.
        if (n < 0 && errno == EEXIST) {
            qel_tools::report("%s exists; refusing to overwrite it (--force to replace it)", o.log.c_str());
            return kExitFailed;
        }
        log = n < 0 ? nullptr : fdopen(n, "w");
        if (log == nullptr) {
            qel_tools::report_errno(errno, "cannot open %s", o.log.c_str());
            // When fdopen() fails the descriptor is still ours to close; when it succeeds the
            // stream owns it and fclose() closes it.
            if (n >= 0) close(n);
            return kExitFailed;
        }
    }

    Line line;
    // Comes before the link steps because they need the pty's name.
    const bool opened = o.device.empty() ? open_pty(o, line) : open_device(o, line);
    if (!opened) return kExitFailed;
    LinkLock lock;
    if (!o.link.empty()) {
        if (!take_link_lock(o.link, lock)) return kExitFailed;
        // The lock file names the pty before the link leads to it, so a reader does not find a new
        // link beside an old record. Overwriting the file loses nothing, since the earlier pty's
        // path is already in lock.previous.
        if (!record_link_lock(o.link, lock, line.name) || !place_link(o.link, line.name, lock.previous)) {
            release_link_lock(lock);
            return kExitFailed;
        }
    }

    Session session(o, log);
    if (!o.quiet) {
        std::printf("listening on %s\n", line.name.c_str());
        // Sent at once so that a script reading this through a pipe learns the path before any
        // frame arrives.
        std::fflush(stdout);
    }
    int status = session.run(line);
    session.summary();

    // fclose() writes out what is still buffered, so an error such as a full disk may show only
    // now; it overrides a good status.
    if (log != nullptr && std::fclose(log) != 0) {
        qel_tools::report_errno(errno, "write error on %s", o.log.c_str());
        status = kExitFailed;
    }
    if (!o.link.empty()) {
        // The link goes while the lock is still held, so no other simulator can put its own link
        // there between the check and the unlink.
        remove_link(o.link, line.name);
        release_link_lock(lock);
    }
    // Bad frames count as arrived: with -n 10, seven frames fall short, while ten with two bad
    // ones do not, though both runs exit with 1.
    const bool short_of_frames = o.frames != 0 && session.frames() < o.frames;
    if (short_of_frames) {
        qel_tools::report("expected %llu frames, got %llu", static_cast<unsigned long long>(o.frames),
                          static_cast<unsigned long long>(session.frames()));
    }
    // A signal takes precedence over the other outcomes: SIGTERM, number 15, gives 143 even if
    // frames were bad or the log failed. Next comes a failure of the run, and last the quality of
    // the frames.
    if (qel_tools::stop_signal() != 0) return 128 + qel_tools::stop_signal();
    if (status != kExitGood) return status;
    return session.bad_frames() || short_of_frames ? kExitBadFrames : kExitGood;
}
