// SPDX-License-Identifier: MIT
// The board's host end: boots the emulated aarch64 board for one case, is the
// far end of its serial line, and judges what arrives there with the
// project's own frame decoder. It also drives qemu's monitor (QMP) to unplug
// and replug the USB adapter, and reads the PL011's register trace.
//
//   qel_board_host --qemu PROGRAM --kernel IMAGE --initrd CPIO --line pl011|16550|16550x2|ftdi
//                  --case CASE --workdir DIR [--libdir DIR] [--bindir DIR] [--timeout S]
//
// Exit status: 0 passed, 1 failed, 77 skipped (no qemu-system-aarch64 here).

#include "frame_reader.h"
#include "plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qel_board;
using qel_tools::Frame;
using qel_tools::FrameReader;

namespace {

// The conventional exit status with which automake and CTest setups mark a test as skipped. main()
// returns it only after the options have been checked, so a wrong command line still ends with
// status 2 on a machine without qemu.
constexpr int kSkipped = 77;

// Monotonic time, so setting the wall clock during a run cannot stretch or shorten a deadline.
// Only differences between two readings mean anything. The 64-bit type matters: a 32-bit count of
// nanoseconds would overflow after about two seconds.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// --- the three kinds of line ----------------------------------------------------

struct LineKind {
    const char *name;
    const char *device;  // as the guest sees it
    const char *console; // where the guest's console goes meanwhile
    const char *device2; // a second line beside the first, or none
};

// The PL011 is the virt board's only built-in UART; when it is the line, the
// console moves to a PCI 16550, and the other way round. Two PCI 16550s make
// two lines for one application.
constexpr LineKind kLines[] = {
    {"pl011", "/dev/ttyAMA0", "ttyS0", nullptr},
    {"16550", "/dev/ttyS0", "ttyAMA0", nullptr},
    {"16550x2", "/dev/ttyS0", "ttyAMA0", "/dev/ttyS1"},
    {"ftdi", "/dev/ttyUSB0", "ttyAMA0", nullptr},
};
// Sizes each per-line array in Board and OverloadHost, and run() polls this many line slots
// whatever the kind of line. A third line would need more than a new value here: LineKind,
// device() and line_count() know of two.
constexpr int kMaxLines = 2;

// Filled by parse() and completed by main(), which replaces qemu with its full path before the
// Board is built. Board keeps a reference to it, so it has to stay alive and in place for the
// whole run.
struct Options {
    std::string qemu = "qemu-system-aarch64";
    std::string kernel;
    std::string initrd;
    std::string line;
    std::string kase;
    std::string workdir;
    std::string libdir;
    std::string bindir;
    // Counts from the moment qemu is started, so it covers the boot and the whole case, not only
    // the time spent on the line.
    int timeout_s = 120;
};

// Ends the process with status 2, which sets a wrong command line apart from a failed case (1) and
// a skipped one (77). Callers rely on it not returning: main() uses the line and the case right
// after their checks.
[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "qel_board_host: %s\nusage: qel_board_host --kernel IMAGE --initrd CPIO --line pl011|16550|16550x2|ftdi "
                 "--case CASE --workdir DIR [--qemu PROGRAM] [--libdir DIR] [--bindir DIR] [--timeout S]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char **argv) {
    static const option longs[] = {
        {"qemu", required_argument, nullptr, 'q'},   {"kernel", required_argument, nullptr, 'k'},
        {"initrd", required_argument, nullptr, 'i'}, {"line", required_argument, nullptr, 'l'},
        {"case", required_argument, nullptr, 'c'},   {"workdir", required_argument, nullptr, 'w'},
        {"libdir", required_argument, nullptr, 'L'}, {"bindir", required_argument, nullptr, 'B'},
        {"timeout", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    // The short option string is empty, so only the long forms are accepted. The letters in the
    // table are just the values getopt_long hands to the switch.
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
        case 'q': o.qemu = optarg; break;
        case 'k': o.kernel = optarg; break;
        case 'i': o.initrd = optarg; break;
        case 'l': o.line = optarg; break;
        case 'c': o.kase = optarg; break;
        case 'w': o.workdir = optarg; break;
        case 'L': o.libdir = optarg; break;
        case 'B': o.bindir = optarg; break;
        case 't': o.timeout_s = std::atoi(optarg); break;
        // getopt_long returns '?' both for an option it doesn't know and for one whose argument is
        // missing, so both cases end here. It has already printed its own, more exact message to
        // stderr by then.
        default: usage("unknown option");
        }
    }
    // optind stops at the first argument that is not an option. Anything left over is refused, so
    // a value whose option name was forgotten does not go unnoticed.
    if (optind != argc) usage("unexpected argument");
    if (o.kernel.empty() || o.initrd.empty() || o.line.empty() || o.kase.empty() || o.workdir.empty()) {
        usage("--kernel, --initrd, --line, --case and --workdir are required");
    }
    return o;
}

// The program's full path from PATH, or empty.
std::string find_program(const std::string &name) {
    // A name with a slash is taken as a path and PATH is not searched, as a shell does it. start()
    // uses execv, which does no search of its own, so what comes back here has to be directly
    // runnable.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // Walks the colon-separated list. With "/usr/bin::/bin" the pieces are 0 to 8, then 9 to 9,
    // then 10 to 14. The empty one is skipped by the end > at test, and at becomes 15, past the
    // size of 14, which ends the loop. The min() turns the npos of the last search into the end of
    // the string.
    while (at <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// Returns a listening Unix socket, or ends the process with status 1, so callers need no check of
// the result. SOCK_CLOEXEC keeps the listener out of the qemu process that start() forks later.
int listen_on(const std::string &path) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path, which is 108 bytes on Linux. The sockets sit in a
    // short directory under /tmp, which leaves plenty of room where a deeply nested work directory
    // might not.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 1) != 0) {
        std::fprintf(stderr, "qel_board_host: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return s;
}

// --- one run of the board ----------------------------------------------------------

class Board;

// What the host end does for one case: how fast it takes each line's bytes,
// what it makes of them, what it does meanwhile, and what it checks at the
// end. Lines are numbered from 0; most cases have only line 0.
class HostCase {
public:
    virtual ~HostCase() = default;
    // Bytes the host end will take off the line now; it stops reading at 0.
    virtual std::size_t budget(int /*line*/, int64_t /*now*/) { return 1 << 16; }
    // Called by Board::read_line with the number of bytes really read, before the same bytes go to
    // on_line(). That can be fewer than budget() allowed, so a case that limits its rate has to
    // charge for this count and not for its offer.
    virtual void took(int /*line*/, std::size_t /*n*/) {}
    // The pieces are whatever one read returned, at most 4096 bytes, and have no relation to frame
    // boundaries. The data is in a buffer on read_line's stack, so an implementation must copy
    // what it wants to keep. The time is taken just after the read.
    virtual void on_line(Board &board, int line, const uint8_t *data, std::size_t size, int64_t now) = 0;
    // Each line of the guest's console, as it arrives.
    virtual void on_console(const std::string & /*text*/) {}
    // Runs once in each round of Board::run's loop, after the console, the monitor and the lines
    // have been read. The poll waits 2 ms at most, so timed steps can be driven from here without
    // a timer.
    virtual void tick(Board & /*board*/, int64_t /*now*/) {}
    // Called once, after qemu has been stopped and before the verdict. A board.fail() from here
    // still turns the run into a failure. It is also called after a timeout, so it has to cope
    // with a stream that stopped early or never began.
    virtual void finish(Board &board) = 0;
};

// Owns one run: the qemu process, the sockets to its console, serial lines and monitor, and the
// list of failures. run() drives everything from a single thread and calls the HostCase, which
// answers through fail(), note() and qmp(). The verdict is simply whether the list of failures is
// empty at the end.
class Board {
public:
    Board(const Options &o, const LineKind &line) : opt_(o), line_(line) {}

    // Records a failure and carries on, so one run can report several. The text is cut at 1023
    // characters. In the attribute the format is argument 2 and not 1, because the hidden this
    // pointer counts as the first.
    __attribute__((format(printf, 2, 3))) void fail(const char *format, ...) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        failures_.push_back(std::string(line_.device) + " " + opt_.kase + ": " + text);
        std::printf("host: FAIL %s\n", failures_.back().c_str());
    }

    __attribute__((format(printf, 2, 3))) void note(const char *format, ...) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::printf("host: %s %s: %s\n", line_.device, opt_.kase.c_str(), text);
    }

    // Sends one command as one line of JSON. The reply is not awaited: it comes in later through
    // read_qmp(), which reports an error reply as a failure. The socket does not block, so a short
    // write is possible and counts as a failure just as an error does.
    void qmp(const std::string &command) {
        const std::string text = command + "\n";
        if (write(qmp_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail("QMP command not sent: %s", command.c_str());
        }
    }
    // QMP messages seen since the last call.
    std::vector<std::string> take_qmp() {
        // Swapping leaves the member empty, so each message is handed out once. A caller that
        // drops a message it does not recognise will not see it again.
        std::vector<std::string> out;
        out.swap(qmp_lines_);
        return out;
    }

    const std::string &trace_path() const { return trace_; }
    int line_count() const { return line_.device2 != nullptr ? 2 : 1; }
    const char *device(int line) const { return line == 0 ? line_.device : line_.device2; }

    int run(HostCase &host);

private:
    // Builds the command line, one vector element per argument. The socket names in it have to
    // match those start() listens on, and sockets_ and trace_ have to be set before it is called.
    std::vector<std::string> qemu_args() const;
    bool start();
    void read_console(HostCase &host);
    void read_line(HostCase &host, int line, std::size_t allowed);
    void read_qmp();
    void on_console_line(HostCase &host, const std::string &text);
    void stop_qemu();

    // Both references point at objects main() or the kLines table owns, and they have to outlive
    // the Board.
    const Options &opt_;
    const LineKind &line_;
    std::string sockets_;
    std::string trace_;
    // Above 0 only while qemu is running and has not been waited for. Each waitpid that collects
    // it resets this to -1, so stop_qemu() cannot signal a process id that the system may have
    // given to another process.
    pid_t qemu_pid_ = -1;
    int qemu_status_ = -1;
    // This and the other descriptors are -1 while closed. poll() ignores a negative descriptor and
    // leaves its revents at 0, so the loops can pass closed ones without a special case.
    int con_ = -1;
    int line_fd_[kMaxLines] = {-1, -1};
    int qmp_ = -1;
    // Holds console text that has not yet reached its newline. A read can end in the middle of a
    // line, and on_console_line() matches whole lines by their beginnings.
    std::string con_buf_;
    std::string qmp_buf_;
    std::vector<std::string> qmp_lines_;
    std::vector<std::string> failures_;
    int64_t started_ = 0;
    // Time from starting qemu to the first "board: init up" line. It stays -1 if the line never
    // comes, and run() takes that as a failure.
    int64_t boot_ns_ = -1;
    // The status the guest printed in its "board: exit" line, or -1 until then. It is separate
    // from qemu_status_, which is how the emulator process itself ended and takes no part in the
    // verdict.
    int guest_exit_ = -1;
    std::FILE *console_log_ = nullptr;
};

std::vector<std::string> Board::qemu_args() const {
    const std::string sock = sockets_ + "/";
    // The kernel command line, which also carries the case to the guest through the qel.* words.
    // panic=-1 makes the kernel reboot at once on a panic, and -no-reboot below makes qemu exit
    // instead. The sockets then close and run() ends, where it would otherwise sit out the
    // timeout.
    std::string append = std::string("console=") + line_.console + " quiet panic=-1 qel.case=" + opt_.kase +
                         " qel.dev=" + line_.device;
    if (line_.device2 != nullptr) append += std::string(" qel.dev2=") + line_.device2;
    if (!opt_.libdir.empty()) append += " qel.libdir=" + opt_.libdir;
    if (!opt_.bindir.empty()) append += " qel.bindir=" + opt_.bindir;
    std::vector<std::string> a = {
        opt_.qemu, "-M", "virt", "-cpu", "cortex-a57", "-m", "256", "-smp", "1",
        // qemu stops at once with a network device it cannot back.
        "-nic", "none", "-display", "none", "-monitor", "none", "-no-reboot",
        "-kernel", opt_.kernel, "-initrd", opt_.initrd,
        "-chardev", "socket,id=con,path=" + sock + "con",
        "-chardev", "socket,id=line,path=" + sock + "line",
        "-chardev", "socket,id=qmp,path=" + sock + "qmp", "-mon", "chardev=qmp,mode=control",
    };
    const std::string kind = line_.name;
    if (kind == "pl011") {
        // The trace logs each write to the PL011's registers to the file that SettingsHost reads
        // at the end. With the console on the PCI port, the data writes in it belong to the line
        // alone.
        a.insert(a.end(), {"-serial", "chardev:line", "-device", "pci-serial,chardev=con",
                           "-trace", "pl011_write", "-D", trace_});
    } else if (kind == "16550") {
        a.insert(a.end(), {"-serial", "chardev:con", "-device", "pci-serial,chardev=line"});
    } else if (kind == "16550x2") {
        // The bus enumerates by slot, so the lower one is ttyS0.
        a.insert(a.end(), {"-serial", "chardev:con", "-chardev", "socket,id=line2,path=" + sock + "line2",
                           "-device", "pci-serial,chardev=line,addr=0x10",
                           "-device", "pci-serial,chardev=line2,addr=0x11"});
    } else {
        // The id "car" and the chardev "line" are used again by ReplugHost: it removes the device
        // by that id and adds a new one on the same chardev. The socket belongs to the chardev and
        // not to the USB device, so the host end's connection lasts through an unplug.
        a.insert(a.end(), {"-serial", "chardev:con", "-device", "qemu-xhci,id=usb",
                           "-device", std::string("usb-serial,id=car,chardev=line,serial=") + kAdapterSerial});
        append += " qel.usb=1";
    }
    if (opt_.kase == "gamepad") append += " qel.input=1";
    // Added last because the branches above may still extend the string.
    a.insert(a.end(), {"-append", append});
    return a;
}

// Listens first and lets qemu connect, so no byte from the guest can come
// before the host end is there to take it.
bool Board::start() {
    // mkdtemp replaces the six X's in place, so this has to be a writable array. The directory is
    // new and private to this run, which lets several boards run side by side without their
    // sockets colliding.
    char dir[] = "/tmp/qel-board-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fail("cannot make a socket directory: %s", std::strerror(errno));
        return false;
    }
    sockets_ = dir;
    const int listen_con = listen_on(sockets_ + "/con");
    const int listen_line = listen_on(sockets_ + "/line");
    const int listen_qmp = listen_on(sockets_ + "/qmp");
    const int listen_line2 = line_count() > 1 ? listen_on(sockets_ + "/line2") : -1;

    const std::vector<std::string> args = qemu_args();
    std::string shown;
    for (const std::string &s : args) shown += s + " ";
    note("starting %s", shown.c_str());
    const std::string qemu_log = opt_.workdir + "/qemu.log";
    // Both the boot time and the run's deadline count from here, so it is taken just before the
    // fork.
    started_ = now_ns();
    qemu_pid_ = fork();
    // The child: stdin comes from /dev/null, and stdout and stderr go to qemu.log, which the
    // parent quotes if qemu fails to connect. The argv pointers refer to the strings in args,
    // which the child has its own copy of after the fork.
    if (qemu_pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        const int log = open(qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char *> argv;
        for (const std::string &s : args) argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only if execv failed. _exit skips the exit handlers and the flushing of stdio
        // buffers copied from the parent, which could otherwise print the parent's text twice. The
        // message above is already in the log, since stderr is unbuffered.
        _exit(127);
    }

    // The two arrays go together by index. The second line comes last, so that with one line
    // wanted is 3 and the loops never reach its listener of -1.
    int *targets[] = {&con_, &line_fd_[0], &qmp_, &line_fd_[1]};
    const int listeners[] = {listen_con, listen_line, listen_qmp, listen_line2};
    const int wanted = 3 + (line_count() - 1);
    const int64_t deadline = now_ns() + int64_t{20} * 1000000000;
    int accepted = 0;
    while (accepted < wanted && now_ns() < deadline) {
        pollfd p[4];
        // A listener is polled only until its connection has been accepted; after that its entry
        // is -1 and is ignored. Each target is therefore filled once and accepted counts distinct
        // sockets.
        for (int i = 0; i < wanted; ++i) p[i] = {*targets[i] < 0 ? listeners[i] : -1, POLLIN, 0};
        poll(p, static_cast<nfds_t>(wanted), 100);
        for (int i = 0; i < wanted; ++i) {
            if ((p[i].revents & POLLIN) != 0) {
                *targets[i] = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (*targets[i] >= 0) ++accepted;
            }
        }
        // If qemu has already ended, for example over a bad argument, there is no use in waiting
        // out the 20 s. The failure below then shows its log at once.
        if (waitpid(qemu_pid_, &qemu_status_, WNOHANG) == qemu_pid_) {
            qemu_pid_ = -1;
            break;
        }
    }
    // One connection on each socket is all a run uses. The accepted descriptors stay open on their
    // own.
    for (int i = 0; i < wanted; ++i) close(listeners[i]);
    if (accepted < wanted) {
        std::ifstream log(qemu_log);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        fail("qemu did not connect its serial ports and monitor; its log says: %s", text.c_str());
        return false;
    }
    return true;
}

// Passes one complete console line to the case and the log, then picks out what the guest reports
// about itself. rfind(prefix, 0) == 0 is true only at the start of the line, so the same words
// further along, say in an echoed command, do not count.
void Board::on_console_line(HostCase &host, const std::string &text) {
    std::printf("  | %s\n", text.c_str());
    host.on_console(text);
    if (console_log_ != nullptr) std::fprintf(console_log_, "%s\n", text.c_str());
    if (text.rfind("board: init up", 0) == 0 && boot_ns_ < 0) {
        boot_ns_ = now_ns() - started_;
    } else if (text.rfind("board: exit ", 0) == 0) {
        // 12 is the length of "board: exit ", as it is of "guest: FAIL " below. For "board: exit
        // 3" the rest is "3", so the status becomes 3.
        guest_exit_ = std::atoi(text.c_str() + 12);
    } else if (text.rfind("guest: FAIL ", 0) == 0) {
        // Put on the list directly and not through fail(), because the guest's line has already
        // been printed above. It fails the run even if the guest then exits with 0.
        failures_.push_back("guest: " + text.substr(12));
    }
}

void Board::read_console(HostCase &host) {
    char buf[4096];
    ssize_t n;
    // Reads until the socket is empty (-1 with EAGAIN) or the far end has closed it (0). Only the
    // 0 means the end of the console.
    while ((n = read(con_, buf, sizeof buf)) > 0) {
        con_buf_.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) {
        close(con_);
        con_ = -1;
        // A last line without its newline would stay in the buffer for good. The added newline
        // pushes it through the loop below, and if nothing was pending it only makes an empty
        // line, which is dropped.
        con_buf_ += '\n';
    }
    std::size_t nl;
    while ((nl = con_buf_.find('\n')) != std::string::npos) {
        std::string text = con_buf_.substr(0, nl);
        con_buf_.erase(0, nl + 1);
        // Serial consoles end lines with CR LF. Without this the CR would remain at the end of
        // each line and end up in the log and in the texts compared.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        if (!text.empty()) on_console_line(host, text);
    }
}

void Board::read_qmp() {
    char buf[4096];
    ssize_t n;
    while ((n = read(qmp_, buf, sizeof buf)) > 0) {
        qmp_buf_.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) {
        close(qmp_);
        qmp_ = -1;
    }
    std::size_t nl;
    while ((nl = qmp_buf_.find('\n')) != std::string::npos) {
        const std::string text = qmp_buf_.substr(0, nl);
        qmp_buf_.erase(0, nl + 1);
        // qemu greets with a message containing "QMP" and takes no other command until
        // qmp_capabilities has been sent. Replies and events after that are queued for take_qmp(),
        // except errors, which fail the run here.
        if (text.find("\"QMP\"") != std::string::npos) {
            qmp("{\"execute\":\"qmp_capabilities\"}");
        } else if (text.find("\"error\"") != std::string::npos) {
            fail("QMP error: %s", text.c_str());
        } else {
            qmp_lines_.push_back(text);
        }
    }
}

// Reads once per round and no more than the case allowed, so a case with a small budget really
// slows the guest down: what is not read fills the socket, and then qemu's serial port has to
// wait. run() calls this with allowed above 0; a read of 0 bytes would return 0 and look like the
// end of the line.
void Board::read_line(HostCase &host, int line, std::size_t allowed) {
    uint8_t buf[4096];
    const ssize_t n = read(line_fd_[line], buf, std::min(allowed, sizeof buf));
    const int64_t at = now_ns();
    if (n > 0) {
        host.took(line, static_cast<std::size_t>(n));
        host.on_line(*this, line, buf, static_cast<std::size_t>(n), at);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(line_fd_[line]);
        line_fd_[line] = -1;
    }
}

void Board::stop_qemu() {
    if (qemu_pid_ > 0) {
        kill(qemu_pid_, SIGKILL);
        // The wait collects the killed process, so no zombie is left, and returns only once qemu
        // is gone and can write no more to its trace and log.
        waitpid(qemu_pid_, &qemu_status_, 0);
        qemu_pid_ = -1;
    }
}

int Board::run(HostCase &host) {
    trace_ = opt_.workdir + "/pl011-trace.log";
    console_log_ = std::fopen((opt_.workdir + "/console.log").c_str(), "w");
    if (!start()) {
        stop_qemu();
        return 1;
    }
    const int64_t deadline = started_ + int64_t{opt_.timeout_s} * 1000000000;
    bool timed_out = false;
    // Goes on until the console and each line have closed, not until qemu exits, because bytes may
    // still lie in the sockets after it has gone. The monitor does not count: it carries nothing
    // that a verdict waits for.
    while (con_ >= 0 || line_fd_[0] >= 0 || line_fd_[1] >= 0) {
        const int64_t now = now_ns();
        if (now > deadline) {
            timed_out = true;
            break;
        }
        std::size_t allowed[kMaxLines] = {0, 0};
        pollfd p[2 + kMaxLines] = {{con_, POLLIN, 0}, {qmp_, POLLIN, 0}};
        for (int i = 0; i < kMaxLines; ++i) {
            // Asked anew in each round. With a budget of 0 the line is left out of the poll, since
            // its waiting bytes would otherwise make poll() return at once and the loop would
            // spin.
            allowed[i] = line_fd_[i] >= 0 ? host.budget(i, now) : 0;
            p[2 + i] = {allowed[i] > 0 ? line_fd_[i] : -1, POLLIN, 0};
        }
        // The timeout of 2 ms keeps the loop turning when nothing arrives, so that budgets are
        // topped up, tick() runs and the deadline is noticed.
        poll(p, 2 + kMaxLines, 2);
        // Any event leads to a read, not only POLLIN. When qemu goes away poll() may report just a
        // hang-up, and it is the read returning 0 that closes the descriptor and lets the loop
        // end.
        if (p[0].revents != 0) read_console(host);
        if (p[1].revents != 0) read_qmp();
        // The lines are read after the monitor and before tick(). A frame that comes in the same
        // round as a DEVICE_DELETED event therefore still counts as arrived before the unplug, as
        // ReplugHost has not yet seen the event.
        for (int i = 0; i < kMaxLines; ++i) {
            if (p[2 + i].revents != 0) read_line(host, i, allowed[i]);
        }
        host.tick(*this, now_ns());
        if (qemu_pid_ > 0 && waitpid(qemu_pid_, &qemu_status_, WNOHANG) == qemu_pid_) {
            qemu_pid_ = -1;
        }
    }
    if (timed_out) {
        fail("no end within %d s; the guest's last word was exit %d", opt_.timeout_s, guest_exit_);
    }
    stop_qemu();
    if (qmp_ >= 0) close(qmp_);
    if (console_log_ != nullptr) std::fclose(console_log_);
    for (const char *name : {"/con", "/line", "/line2", "/qmp"}) unlink((sockets_ + name).c_str());
    rmdir(sockets_.c_str());

    if (boot_ns_ >= 0) {
        note("figure: boot to init took %.2f s", seconds(boot_ns_));
    } else {
        fail("the guest's init never started");
    }
    // After a timeout the missing or non-zero exit status is not reported as well: the timeout
    // message already gives it, and the cause is the same.
    if (guest_exit_ < 0 && !timed_out) {
        fail("the guest never reported its end (its console is above)");
    } else if (guest_exit_ != 0 && !timed_out) {
        fail("the guest program ended with status %d", guest_exit_);
    }
    // Comes after stop_qemu(), so the register trace is no longer being written when a case reads
    // it, and before the list of failures is looked at.
    host.finish(*this);
    note("figure: the whole run took %.2f s", seconds(now_ns() - started_));
    if (failures_.empty()) {
        std::printf("host: PASS %s %s\n", line_.device, opt_.kase.c_str());
        return 0;
    }
    std::printf("host: %zu failure(s) on %s, case %s:\n", failures_.size(), line_.device, opt_.kase.c_str());
    for (const std::string &f : failures_) std::printf("  %s\n", f.c_str());
    return 1;
}

// --- the host end of each case -----------------------------------------------------

std::string pair_text(uint16_t a, uint16_t b) {
    return "a=" + std::to_string(a) + " b=" + std::to_string(b);
}

// Decodes everything that arrives and keeps the frames.
class Decoding : public HostCase {
public:
    void on_line(Board & /*board*/, int /*line*/, const uint8_t *data, std::size_t size, int64_t now) override {
        // The one reader serves the whole run, so its totals at the end cover each byte that came.
        // Bad frames are kept in frames_ too, which is why users of the list check the status
        // first.
        for (const Frame &f : reader_.feed(data, size)) {
            frames_.push_back(f);
            arrived(f, now);
        }
    }
    // Called for each frame as it comes, good or bad. The frames that all_whole() gets from the
    // reader at the end do not pass through here; they are only added to frames_.
    virtual void arrived(const Frame & /*frame*/, int64_t /*now*/) {}

protected:
    // Ends the stream; false (with the reason reported) when anything bad or skipped came.
    bool all_whole(Board &board) {
        for (const Frame &f : reader_.finish()) frames_.push_back(f);
        board.note("decoder: %s", qel_tools::summary(reader_).c_str());
        if (reader_.bad() == 0 && reader_.skipped() == 0) return true;
        // At most five bad frames are described, so a garbled stream does not bury the rest of the
        // output. The positions shown count from 1 and include good frames.
        int shown = 0;
        for (std::size_t i = 0; i < frames_.size() && shown < 5; ++i) {
            if (frames_[i].status != Frame::Status::Ok) {
                board.note("  %s", qel_tools::describe(i + 1, frames_[i]).c_str());
                ++shown;
            }
        }
        board.fail("the decoder reports %llu bad frames and %llu skipped bytes (expected 0 and 0)",
                   static_cast<unsigned long long>(reader_.bad()),
                   static_cast<unsigned long long>(reader_.skipped()));
        return false;
    }

    FrameReader reader_;
    std::vector<Frame> frames_;
};

class FramesHost : public Decoding {
public:
    void finish(Board &board) override {
        // The frames expected, in the order the guest sends them: kFramesPerRate for each rate in
        // turn, then those of the tool. Both sides get them from the same functions of the plan,
        // so the order of these loops is part of the agreement with the guest.
        std::vector<Pair> want;
        for (int r = 0; r < kFrameRateCount; ++r) {
            for (int i = 0; i < kFramesPerRate; ++i) want.push_back(frame_pair(r, i));
        }
        for (int i = 0; i < kToolFrames; ++i) want.push_back(tool_pair(i));
        all_whole(board);
        // Compares by position. One lost or extra frame shifts all that follow, so only the first
        // difference is reported. The shorter length bounds the loop, and a difference in number
        // alone is caught after it.
        for (std::size_t i = 0; i < std::min(want.size(), frames_.size()); ++i) {
            const Frame &f = frames_[i];
            if (f.status != Frame::Status::Ok || f.a != want[i].a || f.b != want[i].b) {
                board.fail("frame %zu is %s, expected %s (%s)", i + 1, pair_text(f.a, f.b).c_str(),
                           pair_text(want[i].a, want[i].b).c_str(), qel_tools::describe(i + 1, f).c_str());
                return;
            }
        }
        if (frames_.size() != want.size()) {
            board.fail("%zu frames arrived, expected %zu", frames_.size(), want.size());
            return;
        }
        board.note("all %zu frames arrived byte for byte (%d at each of 115200 and 2400, %d from qel-send)",
                   want.size(), kFramesPerRate, kToolFrames);
    }
};

// The last values written to the PL011's two rate registers and its line control register.
// check_registers() takes a copy at each data write, so each marker byte gets the settings in
// force when it was sent.
struct Pl011State {
    unsigned ibrd = 0;
    unsigned fbrd = 0;
    unsigned lcrh = 0;
};

class SettingsHost : public HostCase {
public:
    explicit SettingsHost(bool pl011) : pl011_(pl011) {}

    void on_line(Board & /*board*/, int /*line*/, const uint8_t *data, std::size_t size, int64_t /*now*/) override {
        bytes_.insert(bytes_.end(), data, data + size);
    }

    void finish(Board &board) override {
        std::vector<uint8_t> want;
        for (int k = 0; k < kSettingCount; ++k) want.push_back(setting_marker(k));
        if (bytes_ != want) {
            // Does not return: the register check below works from the trace and can still tell
            // which setting went wrong. The trace exists only when the line is the PL011, hence
            // the flag.
            board.fail("the line carried %zu marker bytes, expected %d in order", bytes_.size(), kSettingCount);
        }
        if (pl011_) check_registers(board);
    }

private:
    // Each marker byte written to the data register is preceded by the
    // setting's rate and frame format: compare what the UART was given.
    void check_registers(Board &board) {
        std::ifstream trace(board.trace_path());
        if (!trace) {
            board.fail("no register trace at %s", board.trace_path().c_str());
            return;
        }
        Pl011State now;
        std::vector<Pl011State> at_marker;
        std::string text;
        while (std::getline(trace, text)) {
            const std::size_t at = text.find("pl011_write ");
            unsigned addr = 0;
            unsigned value = 0;
            // The event may stand anywhere in its line, so whatever qemu puts before it does no
            // harm. The space in the search text keeps out events whose names merely begin the
            // same way. Lines that do not give both numbers are passed over.
            if (at == std::string::npos ||
                std::sscanf(text.c_str() + at, "pl011_write addr 0x%x value 0x%x", &addr, &value) != 2) {
                continue;
            }
            switch (addr) {
            case 0x000: at_marker.push_back(now); break; // data register
            case 0x024: now.ibrd = value; break;
            case 0x028: now.fbrd = value; break;
            case 0x02c: now.lcrh = value; break;
            default: break;
            }
        }
        // Has to come before the loop below, which indexes at_marker by setting. It also makes the
        // pairing sound: with one write too many or too few, marker k would no longer belong to
        // setting k.
        if (at_marker.size() != static_cast<std::size_t>(kSettingCount)) {
            board.fail("the register trace shows %zu data writes, expected %d markers", at_marker.size(),
                       kSettingCount);
            return;
        }
        constexpr double kUartClock = 24000000.0; // the virt board's PL011 clock
        int matched = 0;
        for (int k = 0; k < kSettingCount; ++k) {
            const LineSetting s = setting(k);
            const Pl011State &r = at_marker[static_cast<std::size_t>(k)];
            const unsigned divisor = r.ibrd * 64 + r.fbrd; // in 1/64ths of the 16x-clock divisor
            // The PL011's rate is clock / (16 * (IBRD + FBRD / 64)), which is clock * 4 / (IBRD *
            // 64 + FBRD). With IBRD 13 and FBRD 1 the divisor is 833 and the rate 96000000 / 833,
            // about 115246 baud. A divisor of 0 gives rate 0, which matches no real setting.
            const double rate = divisor != 0 ? kUartClock * 4 / divisor : 0;
            // Line control fields: bits 5 and 6 hold the word size less 5, 0x02 turns parity on,
            // 0x04 makes it even and 0x08 asks for two stop bits. So 0x70 reads as 8N1 and 0x5e as
            // 7E2.
            const int bits = 5 + static_cast<int>((r.lcrh >> 5) & 3);
            const bool pen = (r.lcrh & 0x02) != 0;
            const char parity = !pen ? 'N' : (r.lcrh & 0x04) != 0 ? 'E' : 'O';
            const int stop = (r.lcrh & 0x08) != 0 ? 2 : 1;
            // The rate may be off by 1 %, since the divisor moves in steps of 1/64 and rarely hits
            // a rate exactly: 115246 for 115200 is 0.04 % off. Size, parity and stop bits have to
            // match exactly.
            if (std::fabs(rate - s.rate) > s.rate * 0.01 || bits != s.bits || parity != s.parity ||
                stop != s.stop) {
                board.fail("set_opt(fd, %d, %d, '%c', %d): the UART was programmed with %.0f baud "
                           "(IBRD %u FBRD %u), %d%c%d (LCR_H 0x%02x)",
                           s.rate, s.bits, s.parity, s.stop, rate, r.ibrd, r.fbrd, bits, parity, stop, r.lcrh);
            } else {
                ++matched;
            }
        }
        if (matched == kSettingCount) {
            board.note("the PL011's registers match all %d settings (rate, size, parity, stop)", kSettingCount);
        }
    }

    bool pl011_;
    std::vector<uint8_t> bytes_;
};

// The guest judges the refused rate itself; the line only has to stay quiet.
class QuietHost : public HostCase {
public:
    void on_line(Board & /*board*/, int /*line*/, const uint8_t * /*data*/, std::size_t size, int64_t /*now*/) override {
        bytes_ += size;
    }
    void finish(Board &board) override {
        // Any byte at all is a failure, whether or not it would make a frame, so no decoder is
        // needed here.
        if (bytes_ != 0) board.fail("%zu bytes came down a line nothing was sent on", bytes_);
    }

private:
    std::size_t bytes_ = 0;
};

// Unplugs the adapter through QMP once enough frames have come, and plugs
// it back 1 s after qemu reports it gone, for a number of cycles; measures
// how long after each replug frames arrive again.
class ReplugHost : public Decoding {
public:
    struct Plan {
        int cycles;
        int frames_before_unplug; // good frames since the last replug
        double give_up_s;         // no frame this long after a replug ends the case
    };
    explicit ReplugHost(Plan plan) : plan_(plan) {}

    // Takes note of each good frame for three purposes: to count towards the next unplug, to time
    // the return after a replug, and to measure the rate while plugged in. Bad frames are left
    // out, so a fragment after a replug does not count as the line being back.
    void arrived(const Frame &f, int64_t now) override {
        if (f.status != Frame::Status::Ok) return;
        ++good_since_back_;
        if (state_ == State::WaitBack) {
            back_after_.push_back(now - added_at_);
            // Pairs the last a before the unplug with the first one after it: if a=40 came last
            // and a=47 is the first back, the entry is {40, 47}. It is added together with
            // back_after_, so both lists have one entry for each finished cycle.
            resumed_with_.push_back({last_a_before_, f.a});
            state_ = State::Running;
            good_since_back_ = 1;
        }
        last_a_ = f.a;
        // The frame that ends WaitBack gets here too, since the state is Running by now, and opens
        // a new stretch. Frames still count in WaitDeleted, because the adapter is in place until
        // qemu says it has gone.
        if (state_ == State::Running || state_ == State::WaitDeleted) {
            if (segment_frames_ == 0) segment_first_ = now;
            ++segment_frames_;
            segment_last_ = now;
        }
    }

    // Moves the case through its cycle: Running, WaitDeleted once device_del is sent, Unplugged
    // once qemu confirms, WaitBack once device_add is sent. The way back to Running is in
    // arrived(). Done is entered only after a failure and starts no more cycles, but the board
    // runs on until the guest ends or the time is up.
    void tick(Board &board, int64_t now) override {
        bool deleted = false;
        for (const std::string &m : board.take_qmp()) {
            // Both the event and the id have to be in the message. device_del only asks the guest
            // to let go, and its reply comes before the device has really gone; this event is what
            // marks the unplug.
            if (m.find("DEVICE_DELETED") != std::string::npos && m.find("\"car\"") != std::string::npos) {
                deleted = true;
            }
        }
        switch (state_) {
        case State::Running:
            // back_after_ has one entry per completed cycle, so its size is the number done. After
            // the last cycle the condition stays false and the frames simply flow until the guest
            // stops.
            if (back_after_.size() < static_cast<std::size_t>(plan_.cycles) &&
                good_since_back_ >= plan_.frames_before_unplug) {
                board.qmp(R"({"execute":"device_del","arguments":{"id":"car"}})");
                state_ = State::WaitDeleted;
                since_ = now;
            }
            break;
        case State::WaitDeleted:
            if (deleted) {
                end_segment();
                last_a_before_ = last_a_;
                state_ = State::Unplugged;
                since_ = now;
            } else if (now - since_ > int64_t{5} * 1000000000) {
                board.fail("no DEVICE_DELETED within 5 s of unplug %zu", back_after_.size() + 1);
                state_ = State::Done;
            }
            break;
        case State::Unplugged:
            if (now - since_ >= 1000000000) {
                // Uses the same id, chardev and serial number as the device qemu started with. The
                // id has to be free again, which it is only after DEVICE_DELETED, so this must not
                // be sent from an earlier state.
                board.qmp(std::string(R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"car",)") +
                          R"("chardev":"line","serial":")" + kAdapterSerial + R"("}})");
                state_ = State::WaitBack;
                added_at_ = now;
            }
            break;
        case State::WaitBack:
            if (now - added_at_ > static_cast<int64_t>(plan_.give_up_s * 1e9)) {
                board.fail("no frame within %.0f s of replug %zu", plan_.give_up_s, back_after_.size() + 1);
                state_ = State::Done;
            }
            break;
        case State::Done: break;
        }
    }

    void finish(Board &board) override {
        for (const Frame &f : reader_.finish()) frames_.push_back(f);
        board.note("decoder: %s", qel_tools::summary(reader_).c_str());
        for (const Frame &f : frames_) {
            // Bad frames are let through here, as an unplug can cut a frame in two. A frame the
            // decoder finds good must still be one the guest made, with the b that belongs to its
            // a. ReconnectHost is stricter and has its own finish().
            if (f.status == Frame::Status::Ok && f.b != replug_b(f.a)) {
                board.fail("a frame arrived that was never sent: %s", pair_text(f.a, f.b).c_str());
                break;
            }
        }
        resume_times(board);
        cycles_done(board);
    }

protected:
    // How soon frames came again after each replug, against the 1 s target.
    // It follows the emulated board's speed, so it is a figure; only no
    // frame at all within plan_.give_up_s fails (in tick).
    void resume_times(Board &board) {
        std::string times;
        int over_target = 0;
        for (int64_t t : back_after_) {
            char part[32];
            std::snprintf(part, sizeof part, " %.2f", seconds(t));
            times += part;
            if (seconds(t) > kResumeTargetS) ++over_target;
        }
        board.note("figure: frames again after each replug, in s:%s (target %.0f s)", times.c_str(), kResumeTargetS);
        if (over_target != 0) {
            board.note("figure: %d of %zu replugs took over the %.0f s target (held to %.0f s)", over_target,
                       back_after_.size(), kResumeTargetS, plan_.give_up_s);
        }
    }

    void cycles_done(Board &board) {
        if (back_after_.size() != static_cast<std::size_t>(plan_.cycles)) {
            board.fail("%zu of %d unplug/replug cycles completed", back_after_.size(), plan_.cycles);
        }
    }

    // Frames a second while the adapter was plugged in, from the first frame
    // to the last of each stretch.
    double plugged_rate() {
        // Closes the stretch still open, if there is one. That empties it, so calling this and
        // plugged_seconds() in either order counts nothing twice.
        end_segment();
        return rate_time_ns_ > 0 ? static_cast<double>(rate_intervals_) * 1e9 / static_cast<double>(rate_time_ns_)
                                 : 0;
    }

    // The time the adapter was plugged in, from the first frame to the last
    // of each stretch.
    double plugged_seconds() {
        end_segment();
        return seconds(rate_time_ns_);
    }

    Plan plan_;
    std::vector<int64_t> back_after_;
    // Per replug: the last a to arrive before the unplug, the first after the replug.
    std::vector<std::pair<long, long>> resumed_with_;

private:
    void end_segment() {
        if (segment_frames_ > 1) {
            // n frames span n - 1 intervals: 31 frames over 1.5 s are 30 intervals, or 20 frames a
            // second. A stretch with a single frame has no length and adds nothing. The outages
            // lie between stretches and so do not lower the rate.
            rate_intervals_ += segment_frames_ - 1;
            rate_time_ns_ += segment_last_ - segment_first_;
        }
        segment_frames_ = 0;
    }

    enum class State { Running, WaitDeleted, Unplugged, WaitBack, Done };
    State state_ = State::Running;
    int good_since_back_ = 0;
    int64_t since_ = 0;
    int64_t added_at_ = 0;
    long last_a_ = -1;
    long last_a_before_ = -1;
    long segment_frames_ = 0;
    int64_t segment_first_ = 0;
    int64_t segment_last_ = 0;
    long rate_intervals_ = 0;
    int64_t rate_time_ns_ = 0;
};

// qel-send --repeat --reconnect as the application: every byte must be part
// of a whole frame that names a command sent, the commands never go back,
// and frames come again after each replug.
class ReconnectHost : public ReplugHost {
public:
    ReconnectHost() : ReplugHost({kReconnectCycles, kReconnectFramesBeforeUnplug, kReconnectGiveUpS}) {}

    void arrived(const Frame &f, int64_t now) override {
        // Counts a frame as a repeat when its a equals that of the good frame just before it.
        // previous_a_ is updated only after the comparison; the other order would make each good
        // frame a repeat.
        if (f.status == Frame::Status::Ok && f.a == previous_a_) ++repeats_;
        if (f.status == Frame::Status::Ok) previous_a_ = f.a;
        ReplugHost::arrived(f, now);
    }

    void finish(Board &board) override {
        // Ends the decoder's stream, so this does not go on to ReplugHost::finish(), which would
        // end it a second time. Unlike there, a single bad frame or skipped byte fails the case,
        // even one caused by the unplug.
        all_whole(board);
        long prev = 0;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            if (f.status != Frame::Status::Ok) continue;
            if (f.b != replug_b(f.a)) {
                board.fail("frame %zu (%s) names no command that was sent", i + 1, pair_text(f.a, f.b).c_str());
                break;
            }
            // Equal values are fine, since a command is repeated until the next one replaces it.
            // Only a step back, such as a=12 after a=13, means that an old command was sent late.
            if (f.a < prev) {
                board.fail("frame %zu (%s) repeats an older command, after a=%ld", i + 1, pair_text(f.a, f.b).c_str(),
                           prev);
                break;
            }
            prev = f.a;
        }
        resume_times(board);
        // A new command every 200 ms and an outage of over 1 s: the commands
        // written meanwhile are not queued, so the first after a replug skips
        // at least one.
        std::string skips;
        for (std::size_t i = 0; i < resumed_with_.size(); ++i) {
            const long before = resumed_with_[i].first;
            const long after = resumed_with_[i].second;
            skips += " a=" + std::to_string(before) + "->" + std::to_string(after);
            // With a=40 last before the unplug, a=41 would mean the next command had waited for
            // the adapter, and the case fails; a=42 or later shows that at least one was left out.
            // A before of -1 means no good frame had come, so there is nothing to compare.
            if (before >= 0 && after < before + 2) {
                board.fail("replug %zu: the first command after it was a=%ld, next to a=%ld before the unplug: "
                           "the commands written during the outage were queued",
                           i + 1, after, before);
            }
        }
        board.note("figure: the last command before each unplug and the first after its replug:%s", skips.c_str());
        const double plugged = plugged_seconds();
        board.note("figure: %zu frames in %.2f s plugged in: %.1f frames/s, of which %.1f/s repeats "
                   "(asked %d Hz; the rest are new commands, %d a second); the last command was a=%ld",
                   frames_.size(), plugged, plugged_rate(), plugged > 0 ? static_cast<double>(repeats_) / plugged : 0.0,
                   kReconnectHz, 1000 / kReconnectCommandMs, prev);
        cycles_done(board);
    }

private:
    long previous_a_ = -1;
    long repeats_ = 0;
};

// The far end of each overloaded line: takes its bytes no faster than a
// 115200 line carries them (half that each when one application drives two
// lines), and judges only what it got: whole frames, each one sent, in
// order, on its own line. How many calls the guest made or how many frames
// were dropped whole is the emulated CPU's speed, and only a figure; the
// benchmark (overload-bench) holds the guest to its time bounds and needs a
// full line.
class OverloadHost : public HostCase {
public:
    OverloadHost(int lines, bool bench) : lines_(lines), bench_(bench) {
        for (int i = 0; i < lines_; ++i) {
            // The lines share one line's rate: with two, each gets half. This is the refill rate
            // of the token count that budget() keeps.
            line_[i].bytes_per_second = static_cast<double>(kLineBytesPerSecond) / lines_;
        }
    }

    // A token bucket: time passed earns tokens, and took() spends one per byte read. At 11520
    // bytes/s, 2 ms earn about 23. The first call only sets the clock, so a line starts with
    // nothing. The cap at kBucket keeps a quiet spell from being saved up and spent in one fast
    // burst. The cast drops the fraction from the answer only; tokens keeps it.
    std::size_t budget(int line, int64_t now) override {
        Line &l = line_[line];
        if (l.last != 0) {
            l.tokens = std::min(kBucket, l.tokens + static_cast<double>(now - l.last) * l.bytes_per_second / 1e9);
        }
        l.last = now;
        return static_cast<std::size_t>(l.tokens);
    }
    void took(int line, std::size_t n) override { line_[line].tokens -= static_cast<double>(n); }

    void on_line(Board & /*board*/, int line, const uint8_t *data, std::size_t size, int64_t /*now*/) override {
        Line &l = line_[line];
        for (const Frame &f : l.reader.feed(data, size)) l.frames.push_back(f);
    }

    void on_console(const std::string &text) override {
        const std::size_t at = text.find(kLastCallText);
        int line = -1;
        unsigned a = 0;
        // Expects the line number and the a after the marker text, as in "1: a=58". The range
        // check has to hold before line is used as an index, as the text comes from the guest. If
        // a line is reported more than once, the last report stands.
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at + std::strlen(kLastCallText), "%d: a=%u", &line, &a) == 2 &&
            line >= 0 && line < lines_) {
            line_[line].last_call = static_cast<long>(a);
        }
    }

    void finish(Board &board) override {
        for (int i = 0; i < lines_; ++i) judge(board, i);
    }

private:
    struct Line {
        double bytes_per_second = 0;
        double tokens = 0;
        int64_t last = 0;
        FrameReader reader;
        std::vector<Frame> frames;
        long last_call = -1; // as the guest reported it before its exit
    };

    // Calls up to and including a that went to this line.
    long calls_for(int line, long a) const { return lines_ == 1 ? a : (a + 1 - line) / 2; }

    void judge(Board &board, int line) {
        Line &l = line_[line];
        const char *dev = board.device(line);
        for (const Frame &f : l.reader.finish()) l.frames.push_back(f);
        board.note("decoder on %s: %s", dev, qel_tools::summary(l.reader).c_str());
        if (l.reader.bad() != 0 || l.reader.skipped() != 0) {
            int shown = 0;
            for (std::size_t i = 0; i < l.frames.size() && shown < 5; ++i) {
                if (l.frames[i].status != Frame::Status::Ok) {
                    board.note("  %s: %s", dev, qel_tools::describe(i + 1, l.frames[i]).c_str());
                    ++shown;
                }
            }
            board.fail("%s: the decoder reports %llu bad frames and %llu skipped bytes (expected 0 and 0)", dev,
                       static_cast<unsigned long long>(l.reader.bad()),
                       static_cast<unsigned long long>(l.reader.skipped()));
        }
        long prev = 0;
        long whole = 0;
        int stops = 0;
        for (std::size_t i = 0; i < l.frames.size(); ++i) {
            const Frame &f = l.frames[i];
            if (f.status != Frame::Status::Ok) continue;
            // Tested before the checks below, because a stop frame has no place in the numbering:
            // it would fail them, and it must not change prev or whole.
            if (f.a == kStopFrame.a && f.b == kStopFrame.b) {
                ++stops;
                continue;
            }
            if (f.b != overload_b(f.a)) {
                board.fail("%s: frame %zu (%s) was never sent", dev, i + 1, pair_text(f.a, f.b).c_str());
                return;
            }
            // Each call has its own a, so an equal value is as wrong as a smaller one. Gaps are
            // allowed: they are the calls dropped whole, counted after the loop. prev starts at 0,
            // so the first a has to be at least 1.
            if (f.a <= prev) {
                board.fail("%s: frame %zu (%s) came out of order, after a=%ld", dev, i + 1,
                           pair_text(f.a, f.b).c_str(), prev);
                return;
            }
            if (lines_ > 1 && overload_line(f.a) != line) {
                board.fail("%s: frame %zu (%s) was sent to the other line, %s", dev, i + 1,
                           pair_text(f.a, f.b).c_str(), board.device(overload_line(f.a)));
                return;
            }
            ++whole;
            prev = f.a;
        }
        // Calls made up to the last frame that arrived, less the frames that did: with one line, a
        // last a of 120 and 90 whole frames give 30 dropped. Calls after that last frame are not
        // in the count.
        const long dropped = calls_for(line, prev) - whole;
        board.note("figure: %s: %ld frames and %d stop frame(s) arrived whole at %.0f bytes/s; "
                   "%ld calls before the last one to arrive were dropped whole",
                   dev, whole, stops, l.bytes_per_second, dropped);
        const bool ends_stopped = !l.frames.empty() && l.frames.back().a == kStopFrame.a &&
                                  l.frames.back().b == kStopFrame.b;
        // The benchmark turns two things around: its stream has to end with the stop frame, and a
        // line that never filled is a failure and not just a figure. The checks on the last call
        // do not apply to it.
        if (bench_) {
            if (!ends_stopped) board.fail("%s: the last frame to arrive is not the stop frame", dev);
            if (dropped == 0) board.fail("%s: no frame was dropped: the line was never full", dev);
            return;
        }
        // Each run but the last ends with the stop frame, sent on a drained
        // line: it cannot be refused, so it must be there.
        if (stops != kOverloadRuns - 1) {
            board.fail("%s: %d stop frames arrived, expected %d (one after each run but the last)", dev, stops,
                       kOverloadRuns - 1);
        }
        if (dropped == 0) {
            board.note("figure: %s: no call was dropped whole, so the line never filled: the emulated board "
                       "was too slow to overload it on this run", dev);
        }
        // The program exited straight after its last call. Whatever of its
        // frames went out went out whole (judged above); the last call's own
        // frame is there unless the full line refused it outright.
        if (l.last_call < 0) {
            board.fail("%s: the guest did not report its last call", dev);
        } else if (ends_stopped || whole == 0) {
            board.fail("%s: no frame of the last run arrived", dev);
        } else if (prev > l.last_call) {
            board.fail("%s: frame a=%ld arrived, after the last call (a=%ld)", dev, prev, l.last_call);
        } else if (prev == l.last_call) {
            board.note("figure: %s: the last call's frame (a=%ld) arrived whole after the exit", dev, prev);
        } else {
            board.note("figure: %s: the last call (a=%ld) was dropped whole on the full line; the last whole "
                       "frame to arrive is a=%ld",
                       dev, l.last_call, prev);
        }
    }

    static constexpr double kBucket = 64; // about 5.5 ms of the line
    int lines_;
    bool bench_;
    Line line_[kMaxLines];
};

// qel-teleop --gamepad --to the car's owner on the line: the frames, merged into runs
// of equal values, must be the plan's runs, in order and nothing else.
class GamepadHost : public Decoding {
public:
    // Builds the runs as frames come, so each has the times of its first and last frame for
    // figures(). A bad frame is left out and does not split a run; all_whole() reports it.
    void arrived(const Frame &f, int64_t now) override {
        if (f.status != Frame::Status::Ok) return;
        if (runs_.empty() || runs_.back().value.a != f.a || runs_.back().value.b != f.b) {
            runs_.push_back({{f.a, f.b}, 0, now, now});
        }
        ++runs_.back().count;
        runs_.back().last = now;
    }

    void finish(Board &board) override {
        all_whole(board);
        std::vector<GamepadRun> want(std::begin(kPadBefore), std::end(kPadBefore));
        // The moves take the two values of kPadMove in turn, so neighbouring moves stay separate
        // runs and are not merged into one. Each may repeat any number of times from one up.
        for (int i = 0; i < kPadMoves; ++i) want.push_back({kPadMove[i % 2], 1, kPadMany, "a move of the latency run"});
        want.insert(want.end(), std::begin(kPadAfter), std::end(kPadAfter));

        // Goes to the longer of the two lists, so both a missing run and an extra one are met
        // inside the loop. It stops at the first difference, as later runs would be compared with
        // the wrong entries. figures() is called either way.
        for (std::size_t i = 0; i < std::max(want.size(), runs_.size()); ++i) {
            if (i >= runs_.size()) {
                board.fail("run %zu of %zu missing: %s (%s); the frames ended after %zu runs", i + 1, want.size(),
                           pair_text(want[i].value.a, want[i].value.b).c_str(), want[i].what, runs_.size());
                break;
            }
            const Run &r = runs_[i];
            if (i >= want.size()) {
                board.fail("run %zu (%d frames of %s) came after everything expected", i + 1, r.count,
                           pair_text(r.value.a, r.value.b).c_str());
                break;
            }
            const GamepadRun &w = want[i];
            if (r.value.a != w.value.a || r.value.b != w.value.b || r.count < w.min || r.count > w.max) {
                board.fail("run %zu is %d frames of %s, expected %s of %s: %s (runs around it:%s)", i + 1, r.count,
                           pair_text(r.value.a, r.value.b).c_str(), count_text(w).c_str(),
                           pair_text(w.value.a, w.value.b).c_str(), w.what, around(i).c_str());
                break;
            }
        }
        figures(board);
    }

private:
    struct Run {
        Pair value;
        int count;
        int64_t first;
        int64_t last;
    };

    static std::string count_text(const GamepadRun &w) {
        if (w.max == kPadMany) return "at least " + std::to_string(w.min);
        if (w.min == w.max) return std::to_string(w.min);
        return std::to_string(w.min) + " to " + std::to_string(w.max);
    }

    std::string around(std::size_t i) const {
        std::string text;
        // Shows two runs on each side of i: for i = 5 that is 3 to 7, for i = 1 it is 0 to 3. The
        // index is unsigned, so it must be compared with 2 before subtracting, or it would wrap
        // round to a huge value.
        for (std::size_t k = i >= 2 ? i - 2 : 0; k < std::min(runs_.size(), i + 3); ++k) {
            text += " " + std::to_string(runs_[k].count) + "x(" + pair_text(runs_[k].value.a, runs_[k].value.b) + ")";
        }
        return text;
    }

    // The heartbeat while a value is held, and the deadman's delay after
    // each centre, as the far end saw them: figures of the emulated board.
    void figures(Board &board) const {
        long intervals = 0;
        int64_t held_ns = 0;
        std::string gaps;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            const Run &r = runs_[i];
            // Only runs of at least kPadHeld frames tell about the heartbeat. Shorter ones come
            // from values that soon changed, and their spacing would distort the rate. As in
            // ReplugHost, a run of n frames adds n - 1 intervals.
            if (r.count >= kPadHeld) {
                intervals += r.count - 1;
                held_ns += r.last - r.first;
            }
            const bool centre = r.value.a == kPadCentre.a && r.value.b == kPadCentre.b;
            if (centre && i + 1 < runs_.size() && runs_[i + 1].value.a == kPadStop.a &&
                runs_[i + 1].value.b == kPadStop.b) {
                char part[32];
                // From the last centre frame to the first stop frame. The owner's timeout starts
                // when the frames stop coming, so measuring from the first centre frame would add
                // the time the centre was held.
                std::snprintf(part, sizeof part, " %.0f", static_cast<double>(runs_[i + 1].first - r.last) / 1e6);
                gaps += part;
            }
        }
        const std::size_t frames = frames_.size();
        board.note("figure: %zu frames in %zu runs; held values repeated at %.1f frames/s (--rate 50)", frames,
                   runs_.size(), held_ns > 0 ? static_cast<double>(intervals) * 1e9 / static_cast<double>(held_ns) : 0.0);
        board.note("figure: from the centre to the owner's stop, in ms:%s (teleop's timeout %d)", gaps.c_str(), kPadDeadmanMs);
    }

    std::vector<Run> runs_;
};

std::unique_ptr<HostCase> host_for(const std::string &kase, const std::string &line) {
    if (kase == "frames") return std::make_unique<FramesHost>();
    if (kase == "settings") return std::make_unique<SettingsHost>(line == "pl011");
    if (kase == "refused-rate" || kase == "udev-rule") return std::make_unique<QuietHost>();
    if (kase == "replug") return std::make_unique<ReplugHost>(ReplugHost::Plan{kReplugCycles, 30, kReplugGiveUpS});
    if (kase == "reconnect") return std::make_unique<ReconnectHost>();
    if (kase == "overload") return std::make_unique<OverloadHost>(1, false);
    if (kase == "two-lines") return std::make_unique<OverloadHost>(2, false);
    if (kase == "overload-bench") return std::make_unique<OverloadHost>(1, true);
    if (kase == "gamepad") return std::make_unique<GamepadHost>();
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    // Without this, stdout is fully buffered when it goes to a pipe or file, and the progress
    // lines would appear late and out of step with stderr. It has to come before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // qemu may close its monitor at any moment. With the signal ignored, a write to the closed
    // socket returns an error, which Board::qmp() reports, where the default would end this
    // process without a verdict.
    std::signal(SIGPIPE, SIG_IGN);
    const LineKind *line = nullptr;
    for (const LineKind &l : kLines) {
        if (o.line == l.name) line = &l;
    }
    if (line == nullptr) usage("--line is pl011, 16550 or ftdi");
    std::unique_ptr<HostCase> host = host_for(o.kase, o.line);
    if (!host) {
        usage("--case is frames, settings, refused-rate, replug, reconnect, udev-rule, overload, two-lines, "
              "overload-bench or gamepad");
    }

    const std::string qemu = find_program(o.qemu);
    if (qemu.empty()) {
        std::printf("SKIP: %s not found (Debian package qemu-system-arm); the board test %s %s did not run\n",
                    o.qemu.c_str(), line->device, o.kase.c_str());
        return kSkipped;
    }
    // Has to be done before the Board takes its reference: execv needs the full path as the first
    // argument.
    o.qemu = qemu;
    // The result is not looked at, since the directory often exists already from an earlier run.
    // Only the last part of the path is made; its parents have to be there.
    mkdir(o.workdir.c_str(), 0755);
    Board board(o, *line);
    return board.run(*host);
}
