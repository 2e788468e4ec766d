// SPDX-License-Identifier: MIT
// A torn frame's rest goes to its own line exactly once, across the
// boundaries a real application crosses: fork, a line that hangs up and
// whose number comes back as another car's, lines that look alike (two
// devpts instances, two pty masters), an exit from a signal handler while
// the library waits, and descriptors that come and go on one line.
//
// Each case runs in processes of its own: the held rests and the exit
// belong to a process.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/devpts.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"
#include "support/syscall_stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qel_test::Bytes;
using qel_test::capture_console;
using qel_test::exit_status_within;
using qel_test::first_bytes;
using qel_test::frame_of;
using qel_test::joined;
using qel_test::PtyPair;

// What a case's process reports when it cannot show the case here.
constexpr int kCannotShow = 77;

// Enters mounts of this process's own; false, with the reason on stderr,
// where the system allows none.
bool own_mounts() {
    std::string why;
    if (qel_test::enter_own_mounts(why)) return true;
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
}

// A table's case by its own name.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

void quiet_send(uint16_t a, uint16_t b) {
    capture_console([&] { send_cmd(a, b); });
}

int quiet_init(const char *path) {
    int result = -1;
    capture_console([&] { result = qel_racecar_init(115200, path); });
    return result;
}

// Tears the frame for (a, b) after 3 bytes on the current port, so that its
// rest is held; from then on the line takes everything again.
void tear(uint16_t a, uint16_t b) {
    qel_ip.write_fd = fd;
    qel_ip.write_calls = 0;
    qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
    qel_ip.tear_at = 3;
    qel_ip.refusing = 1;
    quiet_send(a, b);
    qel_ip.refusing = 0;
}

// In a case's own process: mounts of its own with a devpts instance in
// them, a car started on one of its ptys, and a frame (1, 1) torn on it;
// then body with both. kCannotShow where the system allows no such mounts,
// 2 where the car could not start.
int with_torn_car(const std::function<int(const qel_test::DevptsInstance &, const qel_test::Pty &)> &body) {
    if (!own_mounts()) return kCannotShow;
    const qel_test::DevptsInstance pts;
    if (!pts.mounted()) return kCannotShow;
    const qel_test::Pty car = pts.open_pty();
    if (car.master < 0 || quiet_init(car.slave.c_str()) != 0) return 2;
    tear(0x0101, 0x0101);
    return body(pts, car);
}

// Everything that arrives on number until it stays quiet for quiet_ms.
Bytes drain(int number, int quiet_ms = 150) {
    Bytes got;
    uint8_t chunk[4096];
    for (;;) {
        pollfd pfd{number, POLLIN, 0};
        if (poll(&pfd, 1, quiet_ms) <= 0) {
            return got;
        }
        const ssize_t r = read(number, chunk, sizeof chunk);
        if (r <= 0) {
            return got;
        }
        got.insert(got.end(), chunk, chunk + r);
    }
}

std::string hex(const Bytes &bytes) {
    std::string out;
    char cell[4];
    for (const uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02x ", b);
        out += cell;
    }
    return out;
}

// In a case's own process: the line must have got exactly want.
int expect_line(int master, const Bytes &want, const char *what) {
    const Bytes got = drain(master);
    if (got == want) {
        return 0;
    }
    std::fprintf(stderr, "%s: the line got   %s\n%*s  wanted %s\n", what, hex(got).c_str(),
                 static_cast<int>(std::strlen(what)), "", hex(want).c_str());
    return 1;
}

// This process is about to exit: a reader of its own watches master until
// the exit is over, then writes to verdict whether the line got exactly
// want ('y') or not ('n').
bool watch_past_exit(int master, const Bytes &want, int verdict) {
    const pid_t exiting = getpid();
    const pid_t reader = fork();
    if (reader < 0) return false;
    if (reader == 0) {
        alarm(10);
        while (getppid() == exiting) usleep(1000); // until its exit is over
        const char v = expect_line(master, want, "the line at exit") == 0 ? 'y' : 'n';
        (void)!write(verdict, &v, 1);
        _exit(0);
    }
    close(master);
    return true;
}

// What the reader saw; '?' if it said nothing in time.
char read_verdict(int pipe_fds[2]) {
    close(pipe_fds[1]);
    char v = '?';
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 15000) != 1 || read(pipe_fds[0], &v, 1) != 1) v = '?';
    close(pipe_fds[0]);
    return v;
}

const Bytes kTorn = frame_of(0x0101, 0x0101); // 00 aa 01 | 01 01 01 04 55

class RestBoundary : public ::testing::Test {
protected:
    void SetUp() override { qel_interpose_reset(); }
    void TearDown() override { qel_interpose_reset(); }

    qel_test::Watchdog watchdog_{60};
};

// --- fork ------------------------------------------------------------------------

enum class Child { SendsThenExits, Exits, QuickExit, Execs, OnItsOwnSends, OnItsOwnExits };
enum class Parent { Sends, Exits, QuickExitAtOnce };

struct ForkCase {
    const char *name;
    Child child;
    Parent parent;
    std::vector<Bytes> line; // after the torn frame
};

class ForkedRest : public RestBoundary, public ::testing::WithParamInterface<ForkCase> {};

// The parent tears a frame and forks. Whoever of the two writes to the line
// next, or exits first, sends the rest; the other then finds it gone. A
// child that only execs or _exits changes nothing, and a child left on its
// own (as after daemon()) sends the rest itself.
TEST_P(ForkedRest, GoesOnceWhicheverProcessWritesOrExitsFirst) {
    const ForkCase &c = GetParam();
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        tear(0x0101, 0x0101);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 3;
        if (child == 0) {
            alarm(15);
            switch (c.child) {
            case Child::SendsThenExits:
                quiet_send(2, 2);
                std::exit(0);
            case Child::Exits:
                std::exit(0);
            case Child::QuickExit:
                _exit(0);
            case Child::Execs:
                execl("/bin/true", "true", static_cast<char *>(nullptr));
                _exit(4);
            case Child::OnItsOwnSends:
            case Child::OnItsOwnExits:
                while (getppid() == parent) usleep(1000);
                if (c.child == Child::OnItsOwnSends) quiet_send(4, 4);
                std::exit(0);
            }
        }
        if (c.parent == Parent::QuickExitAtOnce) _exit(0);
        int st = 0;
        waitpid(child, &st, 0);
        if (c.parent == Parent::Sends) quiet_send(3, 3);
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    Bytes want = kTorn;
    for (const Bytes &b : c.line) want.insert(want.end(), b.begin(), b.end());
    // A child on its own may still be on its way: wait for all it sends.
    Bytes got = pty.read_master(want.size(), 10000);
    const Bytes more = pty.drain_master();
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(hex(got), hex(want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForkedRest,
    ::testing::Values(ForkCase{"ChildSendsThenParentSends", Child::SendsThenExits, Parent::Sends,
                               {frame_of(2, 2), frame_of(3, 3)}},
                      ForkCase{"ChildSendsThenParentExits", Child::SendsThenExits, Parent::Exits, {frame_of(2, 2)}},
                      ForkCase{"ChildExitsThenParentSends", Child::Exits, Parent::Sends, {frame_of(3, 3)}},
                      ForkCase{"ChildQuickExitThenParentSends", Child::QuickExit, Parent::Sends, {frame_of(3, 3)}},
                      ForkCase{"ChildQuickExitThenParentExits", Child::QuickExit, Parent::Exits, {}},
                      ForkCase{"ChildExecsThenParentExits", Child::Execs, Parent::Exits, {}},
                      ForkCase{"DaemonChildSends", Child::OnItsOwnSends, Parent::QuickExitAtOnce, {frame_of(4, 4)}},
                      ForkCase{"DaemonChildExits", Child::OnItsOwnExits, Parent::QuickExitAtOnce, {}}),
    case_name<ForkCase>);

// --- a line that hung up, and its number given to another pty ------------------------

enum class Reuse { StartUp, FdSetByTheApplication, AtExit };

struct ReuseCase {
    const char *name;
    Reuse way;
};

class HungUpLine : public RestBoundary, public ::testing::WithParamInterface<ReuseCase> {
protected:
    int verdict_pipe_[2] = {-1, -1}; // what a reader that outlives the case's process saw
};

// Car 1's pty goes away with a rest held, the application lets the dead
// port go, and car 2's pty gets the same number (in a devpts instance of
// the test's own, where nobody else takes it first). Car 2 must get only
// its own frames, however the library comes to its line.
TEST_P(HungUpLine, ItsRestNeverGoesToThePtyThatReusesItsNumber) {
    const Reuse way = GetParam().way;
    ASSERT_EQ(pipe(verdict_pipe_), 0);
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance pts;
        if (!pts.mounted()) {
            std::fprintf(stderr, "%s\n", pts.why().c_str());
            return kCannotShow;
        }
        const qel_test::Pty car1 = pts.open_pty();
        if (car1.master < 0 || quiet_init(car1.slave.c_str()) != 0) return 2;
        tear(0x0101, 0x0101);
        // A node made anew gets a change time of its own: let the clock,
        // which moves in ticks, move on before car 2's is made.
        usleep(30000);
        const int car1_port = fd;
        close(car1.master); // car 1 is gone
        close(fd);          // and the application lets the dead port go
        fd = -1;
        const qel_test::Pty car2 = pts.open_pty();
        if (car2.master < 0) return 3;
        if (car2.number != car1.number) {
            std::fprintf(stderr, "car 2 got pty %d, not %d\n", car2.number, car1.number);
            return kCannotShow;
        }
        switch (way) {
        case Reuse::StartUp:
            if (quiet_init(car2.slave.c_str()) != 0) return 4;
            quiet_send(5, 5);
            return expect_line(car2.master, frame_of(5, 5), "car 2");
        case Reuse::FdSetByTheApplication:
            fd = qel_test::open_raw_slave(car2.slave.c_str());
            if (fd < 0) return 4;
            quiet_send(5, 5);
            return expect_line(car2.master, frame_of(5, 5), "car 2");
        case Reuse::AtExit: {
            // This process exits with car 2's line open as the application's
            // own fd, under the number car 1's port had; a reader of its own
            // watches car 2's master meanwhile.
            const int own = qel_test::open_raw_slave(car2.slave.c_str());
            if (own < 0 || dup2(own, car1_port) != car1_port) return 4;
            close(own);
            fd = car1_port;
            if (!watch_past_exit(car2.master, Bytes{}, verdict_pipe_[1])) return 5;
            std::exit(0);
        }
        }
        return 6;
    });
    const char verdict = way == Reuse::AtExit && status == 0 ? read_verdict(verdict_pipe_) : 'y';
    if (way != Reuse::AtExit || status != 0) close(verdict_pipe_[0]);
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(verdict, 'y') << "car 2's line at the exit (see stderr)";
}

INSTANTIATE_TEST_SUITE_P(Ways, HungUpLine,
                         ::testing::Values(ReuseCase{"StartUp", Reuse::StartUp},
                                           ReuseCase{"FdSetByTheApplication", Reuse::FdSetByTheApplication},
                                           ReuseCase{"AtExit", Reuse::AtExit}),
                         case_name<ReuseCase>);

// --- lines that look alike ---------------------------------------------------------

// Two devpts instances (a container's and the host's) each have a pts/0 of
// the same device number; a rest torn on the one is not the other's.
TEST_F(RestBoundary, APtyOfAnotherDevptsInstanceIsAnotherLine) {
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance host;
        const qel_test::DevptsInstance container;
        if (!host.mounted() || !container.mounted()) {
            std::fprintf(stderr, "%s%s\n", host.why().c_str(), container.why().c_str());
            return kCannotShow;
        }
        const qel_test::Pty a = host.open_pty();
        const qel_test::Pty b = container.open_pty();
        if (a.master < 0 || b.master < 0 || a.number != b.number) return 2;
        if (quiet_init(a.slave.c_str()) != 0) return 3;
        const int port_a = fd;
        tear(0x0101, 0x0101);
        fd = qel_test::open_raw_slave(b.slave.c_str());
        if (fd < 0) return 4;
        quiet_send(5, 5);
        int failed = expect_line(b.master, frame_of(5, 5), "the other instance's pts");
        fd = port_a;
        quiet_send(6, 6);
        failed |= expect_line(a.master, joined({kTorn, frame_of(6, 6)}), "the torn line");
        return failed;
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs devpts instances of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

// A start-up on the other instance's pts/0 reaches another line: the port
// it replaces in fd is still of use, so it stays open.
TEST_F(RestBoundary, AStartUpOnAnotherInstancesPtyKeepsTheFirstPortOpen) {
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance host;
        const qel_test::DevptsInstance container;
        if (!host.mounted() || !container.mounted()) return kCannotShow;
        const qel_test::Pty a = host.open_pty();
        const qel_test::Pty b = container.open_pty();
        if (a.master < 0 || b.master < 0 || a.number != b.number) return 2;
        if (quiet_init(a.slave.c_str()) != 0) return 3;
        const int port_a = fd;
        if (quiet_init(b.slave.c_str()) != 0) return 4;
        if (fcntl(port_a, F_GETFD) == -1) {
            std::fprintf(stderr, "the start-up on the other instance closed the first port\n");
            return 5;
        }
        return 0;
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs devpts instances of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

// Every pty master is the same device and node; its pty number tells them
// apart. A rest torn on one master is not another's.
TEST_F(RestBoundary, AnotherPtyMasterIsAnotherLine) {
    const int status = exit_status_within(20, [&] {
        const int m1 = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        const int m2 = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m1 < 0 || m2 < 0 || grantpt(m1) != 0 || unlockpt(m1) != 0 || grantpt(m2) != 0 || unlockpt(m2) != 0) {
            return 2;
        }
        const int s1 = qel_test::open_raw_slave(ptsname(m1));
        const int s2 = qel_test::open_raw_slave(ptsname(m2));
        if (s1 < 0 || s2 < 0) return 3;
        fd = m1;
        tear(0x0101, 0x0101);
        fd = m2;
        quiet_send(5, 5);
        int failed = expect_line(s2, frame_of(5, 5), "the other master's pty");
        fd = m1;
        quiet_send(6, 6);
        failed |= expect_line(s1, joined({kTorn, frame_of(6, 6)}), "the torn master's pty");
        return failed;
    });
    EXPECT_EQ(status, 0);
}

// --- exit() from a signal handler while the library waits for room -------------------

struct SignalCase {
    const char *name;
    int signal;
    bool handler_exits;
};

class SignalDuringTheWait : public RestBoundary, public ::testing::WithParamInterface<SignalCase> {};

bool g_exit_in_handler = false;

void on_signal(int) {
    qel_ip.refusing = 0; // the line has room from now on
    if (g_exit_in_handler) std::exit(0);
}

// A timer or a kill arrives while send_cmd waits for room for a torn
// frame's rest. If its handler calls exit(), the rest still goes out at the
// exit; if it returns, the call goes on and the rest goes once.
TEST_P(SignalDuringTheWait, TheRestGoesOnce) {
    const SignalCase &c = GetParam();
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        g_exit_in_handler = c.handler_exits;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(c.signal, &sa, nullptr);
        qel_ip.write_fd = fd;
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.tear_at = 3;
        qel_ip.refusing = 1;
        qel_ip.sleep_raise = c.signal; // fires in the library's first wait
        quiet_send(0x0101, 0x0101);
        qel_ip.sleep_raise = 0;
        quiet_send(7, 7);
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    const Bytes want = c.handler_exits ? kTorn : joined({kTorn, frame_of(7, 7)});
    EXPECT_EQ(hex(pty.drain_master()), hex(want));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheWait,
                         ::testing::Values(SignalCase{"AlarmHandlerExits", SIGALRM, true},
                                           SignalCase{"TermHandlerExits", SIGTERM, true},
                                           SignalCase{"AlarmHandlerReturns", SIGALRM, false}),
                         case_name<SignalCase>);

// The frame takes 3 bytes, the first retry 2 of the 5 left, and a signal
// whose handler calls exit() arrives just as that retry's write returns.
long three_then_two(int, int call, std::size_t n) {
    if (call == 0) return 3;
    if (call == 1) return 2;
    return static_cast<long>(n);
}

// The write and the record of what it took are one step for a handler: the
// exit finds the 3 bytes still to go, and sends just those.
TEST_F(RestBoundary, ASignalAsARestsWriteReturnsFindsTheRecordInStep) {
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        g_exit_in_handler = true;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGALRM, &sa, nullptr);
        qel_ip.write_fd = fd;
        qel_ip.write_fault = QEL_WRITE_LIMIT;
        qel_ip.write_limit = three_then_two;
        qel_ip.write_raise = SIGALRM;
        qel_ip.write_raise_call = 1;
        quiet_send(0x0101, 0x0101);
        return 3; // the handler exits
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(pty.drain_master()), hex(kTorn));
}

// A real signal, sent by the parent at the exit of the write that carries a
// held rest with the next frame (the call's first write, not its retry).
struct SignalAfterCase {
    const char *name;
    std::size_t taken;  // of the 5 + 8 bytes the write is given
    bool handler_exits; // else the call goes on, and one more frame follows
    std::vector<Bytes> line;
};

void PrintTo(const SignalAfterCase &c, std::ostream *os) { *os << c.name; }

class SignalAsTheRestWithItsFrameReturns : public RestBoundary,
                                           public ::testing::WithParamInterface<SignalAfterCase> {};

std::size_t g_taken_with_the_rest = 0;

// The held rest's write (5 + 8 bytes) takes g_taken_with_the_rest; every
// other write passes whole.
long takes_part_of_the_rest_and_frame(int, int, std::size_t n) {
    return static_cast<long>(n == 13 ? g_taken_with_the_rest : n);
}

void on_usr1(int) {
    if (g_exit_in_handler) std::exit(0);
}

// The handler runs once the write and its record are one: an exit from it
// sends just what the line still lacks, and a call that goes on finishes
// the frame; the rest goes once, the frame once, whole and in order.
TEST_P(SignalAsTheRestWithItsFrameReturns, TheRestAndTheFrameGoOnceInOrder) {
    const SignalAfterCase &c = GetParam();
    PtyPair pty;
    const int status = exit_status_within(30, [&] {
        // Traced from the frame's call on: its first write of that size.
        const qel_test::SyscallAt at{SYS_write, -1, -1, static_cast<long>(c.taken), true};
        const auto set_up = [&] {
            if (quiet_init(pty.slave_path()) != 0) return 2;
            tear(0x0101, 0x0101);
            g_exit_in_handler = c.handler_exits;
            struct sigaction sa {};
            sa.sa_handler = on_usr1; // no SA_RESTART
            sigaction(SIGUSR1, &sa, nullptr);
            g_taken_with_the_rest = c.taken;
            qel_ip.write_fault = QEL_WRITE_LIMIT;
            qel_ip.write_limit = takes_part_of_the_rest_and_frame;
            return 0;
        };
        const qel_test::SignalledRun run = qel_test::run_signalled_at(at, SIGUSR1, set_up, [&] {
            quiet_send(2, 2);
            if (c.handler_exits) return 3; // the handler should have ended the process
            quiet_send(7, 7);
            std::exit(0);
        });
        if (run.stopped == qel_test::Stopped::CannotShow || run.status == kCannotShow) return kCannotShow;
        if (run.stopped != qel_test::Stopped::Signalled) {
            std::fprintf(stderr, "no signal at the write: %d, status %d\n", static_cast<int>(run.stopped), run.status);
            return 4;
        }
        return run.status;
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs ptrace with PTRACE_GET_SYSCALL_INFO, which this system lacks";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(pty.drain_master()), hex(joined(c.line)));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SignalAsTheRestWithItsFrameReturns,
    ::testing::Values(SignalAfterCase{"FrameTornHandlerExits", 5 + 3, true, {kTorn, frame_of(2, 2)}},
                      SignalAfterCase{"FrameTornHandlerReturns", 5 + 3, false, {kTorn, frame_of(2, 2), frame_of(7, 7)}},
                      SignalAfterCase{"RestOnlyHandlerExits", 5, true, {kTorn}},
                      SignalAfterCase{"AllOfItHandlerExits", 13, true, {kTorn, frame_of(2, 2)}},
                      SignalAfterCase{"AllOfItHandlerReturns", 13, false, {kTorn, frame_of(2, 2), frame_of(7, 7)}}),
    case_name<SignalAfterCase>);

// --- the rest follows the line, not the last descriptor number -----------------------

enum class AtExitHolds { TheFirstPortInFd, NoDescriptorInFd, NothingOpen };

struct FollowCase {
    const char *name;
    AtExitHolds holds;
};

class RestFollowsTheLine : public RestBoundary, public ::testing::WithParamInterface<FollowCase> {};

// Car A tears; car B is opened on the same device and closed again (two
// cars on one device are allowed), and the process exits. Whatever still
// reaches the line carries the rest: fd, or the line's node opened again
// when the application has closed everything (as Python's Car.close does).
TEST_P(RestFollowsTheLine, AtExitWhateverStillReachesTheLineCarriesTheRest) {
    const AtExitHolds holds = GetParam().holds;
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        const int car_a = fd;
        tear(0x0101, 0x0101);
        fd = -1; // car B's start-up must not release car A's port
        if (quiet_init(pty.slave_path()) != 0) return 3;
        close(fd); // car B closed
        switch (holds) {
        case AtExitHolds::TheFirstPortInFd:
            fd = car_a;
            break;
        case AtExitHolds::NoDescriptorInFd:
            fd = -1;
            break;
        case AtExitHolds::NothingOpen:
            close(car_a);
            fd = -1;
            break;
        }
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(pty.drain_master()), hex(kTorn));
}

INSTANTIATE_TEST_SUITE_P(Holds, RestFollowsTheLine,
                         ::testing::Values(FollowCase{"TheFirstPortInFd", AtExitHolds::TheFirstPortInFd},
                                           FollowCase{"NoDescriptorInFd", AtExitHolds::NoDescriptorInFd},
                                           FollowCase{"NothingOpen", AtExitHolds::NothingOpen}),
                         case_name<FollowCase>);

// Another thread may send a frame just as exit runs the library's
// destructor, once the shared page is gone: the frame goes whole, after
// the rest the exit sent, and the process exits normally.
void send_after_the_page_is_gone() { send_cmd(5, 5); }

TEST_F(RestBoundary, AFrameSentOnceTheExitLetTheSharedPageGoGoesWhole) {
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        tear(0x0101, 0x0101);
        qel_ip.munmap_hook = send_after_the_page_is_gone;
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(pty.drain_master()), hex(joined({kTorn, frame_of(5, 5)})));
}

// A rest whose node has gone (car 1's pty was closed) is not sent at exit
// through a node that took its name, even though nothing else reaches it.
TEST_F(RestBoundary, AtExitANodeMadeAnewUnderTheSameNameGetsNothing) {
    const int status = exit_status_within(20, [&] {
        return with_torn_car([&](const qel_test::DevptsInstance &pts, const qel_test::Pty &car1) {
            usleep(30000);
            close(fd);
            fd = -1;
            close(car1.master);
            const qel_test::Pty car2 = pts.open_pty();
            if (car2.master < 0 || car2.slave != car1.slave) return kCannotShow;
            // Somebody holds car 2's line open, as its own application would.
            const int holder = qel_test::open_raw_slave(car2.slave.c_str());
            const int exited = exit_status_within(10, []() -> int { std::exit(0); });
            if (exited != 0) return 3;
            const int failed = expect_line(car2.master, Bytes{}, "car 2");
            close(holder);
            return failed;
        });
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

// The rest goes, and the frame behind it tears in turn: that frame's own
// rest is waited for in the same call, so the line has both frames whole
// when the call returns.
long rest_and_three(int, int call, std::size_t n) { return call == 0 ? 8 : static_cast<long>(n); }

TEST_F(RestBoundary, AFrameTornBehindItsRestIsFinishedInTheSameCall) {
    PtyPair pty;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(pty.slave_path()) != 0) return 2;
        tear(0x0101, 0x0101);
        qel_ip.write_fault = QEL_WRITE_LIMIT;
        qel_ip.write_limit = rest_and_three; // the 5 held bytes and 3 of the frame
        qel_ip.write_calls = 0;
        quiet_send(2, 2);
        const int failed = expect_line(pty.master(), joined({kTorn, frame_of(2, 2)}), "the line as the call returned");
        _exit(failed);
    });
    EXPECT_EQ(status, 0);
}

// --- a line that is not a terminal ---------------------------------------------------

// The application may point fd at a pipe (a logger, a test rig): it has no
// rate to read, so a torn frame's rest is waited for as at 9600 bit/s,
// which for 5 bytes is more than the call's budget.
TEST_F(RestBoundary, ATornFrameOnAPipeIsWaitedForAsAt9600) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int status = exit_status_within(20, [&] {
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        fd = ends[1];
        qel_ip.write_fd = fd;
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.tear_at = 3;
        qel_ip.refusing = 1;
        qel_ip.virtual_clock = 1; // time moves only by the library's own waits
        quiet_send(0x0101, 0x0101);
        qel_ip.refusing = 0;
        const long long first = qel_ip.sleep_first_ns;
        quiet_send(2, 2);
        if (first == 1000000) return 0;
        std::fprintf(stderr, "the first wait was %lld ns, not the whole 1 ms budget\n", first);
        return 1;
    });
    close(ends[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hex(drain(ends[0])), hex(joined({kTorn, frame_of(2, 2)})));
    close(ends[0]);
}

// --- the table's slots -----------------------------------------------------------

// More lines than the table has slots tear one after another, and each
// rest goes with the line's next frame: the slots come free again, so the
// last line's rest is held like the first's.
TEST_F(RestBoundary, SlotsComeFreeOnceTheirRestsHaveGone) {
    std::vector<std::unique_ptr<PtyPair>> lines;
    for (int i = 0; i < 12; ++i) lines.push_back(std::make_unique<PtyPair>());
    const int status = exit_status_within(20, [&] {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (quiet_init(lines[i]->slave_path()) != 0) return 2;
            const auto n = static_cast<uint16_t>(i + 1);
            tear(n, n);
            quiet_send(n, 0);
        }
        _exit(0);
    });
    ASSERT_EQ(status, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto n = static_cast<uint16_t>(i + 1);
        EXPECT_EQ(hex(lines[i]->drain_master()), hex(joined({frame_of(n, n), frame_of(n, 0)}))) << "line " << i;
    }
}

// Eight lines tear, and the application closes each line's descriptor (as
// Python's Car.close does), while the lines live on. A ninth line that
// tears must not take one of their slots: those rests still go at exit,
// through the nodes, and the ninth gets its wait instead.
TEST_F(RestBoundary, ASlotWhoseNodeIsStillThereIsNotGivenUp) {
    std::vector<std::unique_ptr<PtyPair>> lines;
    for (int i = 0; i < 9; ++i) lines.push_back(std::make_unique<PtyPair>());
    const int status = exit_status_within(20, [&]() -> int {
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (quiet_init(lines[i]->slave_path()) != 0) return 2;
            const auto n = static_cast<uint16_t>(i + 1);
            tear(n, n);
            close(fd);
            fd = -1;
        }
        if (quiet_init(lines.back()->slave_path()) != 0) return 3;
        qel_ip.write_fd = fd;
        qel_ip.write_calls = 0;
        qel_ip.write_fault = QEL_WRITE_TEAR; // torn, and the rest taken on the retry
        quiet_send(9, 9);
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto n = static_cast<uint16_t>(i + 1);
        EXPECT_EQ(hex(lines[i]->drain_master()), hex(frame_of(n, n))) << "line " << i;
    }
}

// Eight cars' ptys go away with rests held, and new ptys take their numbers
// (in a devpts instance of the test's own). Those rests can never go, so
// their slots are given up when a ninth line tears: its rest is held, and
// goes with its next frame.
TEST_F(RestBoundary, ASlotWhoseNodeWasMadeAnewIsGivenUp) {
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance pts;
        if (!pts.mounted()) return kCannotShow;
        std::vector<qel_test::Pty> gone;
        for (int i = 0; i < 8; ++i) {
            const qel_test::Pty car = pts.open_pty();
            if (car.master < 0 || quiet_init(car.slave.c_str()) != 0) return 2;
            tear(static_cast<uint16_t>(i + 1), 1);
            close(fd);
            fd = -1;
            gone.push_back(car);
        }
        usleep(30000); // the new nodes' change time is another tick's
        std::vector<qel_test::Pty> taken;
        for (const qel_test::Pty &car : gone) {
            close(car.master);
        }
        for (std::size_t i = 0; i < gone.size(); ++i) {
            taken.push_back(pts.open_pty());
            if (taken.back().master < 0) return 3;
        }
        const qel_test::Pty ninth = pts.open_pty();
        if (ninth.master < 0 || quiet_init(ninth.slave.c_str()) != 0) return 4;
        tear(9, 9);
        quiet_send(9, 0);
        return expect_line(ninth.master, joined({frame_of(9, 9), frame_of(9, 0)}), "the ninth line");
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

// Where the node's name is too long to keep, nothing can open the line
// again, and the descriptors alone carry its rest at exit: fd, or the port
// the library opened.
enum class LongPathExit { OnlyFdReachesIt, OnlyTheLibrarysOwnPort, OnlyTheDescriptorLastUsedForIt, OnlyTheRestartsPort };

struct LongPathCase {
    const char *name;
    LongPathExit how;
};

class RestOnALongPath : public RestBoundary, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(RestOnALongPath, AtExitADescriptorThatReachesTheLineCarriesIt) {
    const LongPathExit how = GetParam().how;
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance pts(160);
        if (!pts.mounted()) {
            std::fprintf(stderr, "%s\n", pts.why().c_str());
            return kCannotShow;
        }
        const qel_test::Pty line = pts.open_pty();
        if (line.master < 0 || line.slave.size() < 160 || quiet_init(line.slave.c_str()) != 0) return 2;
        const int port = fd;
        tear(0x0101, 0x0101);
        const int other = dup(port); // the application's own
        if (how == LongPathExit::OnlyTheRestartsPort) {
            close(other);
            // A start-up on the same node takes the rest over; a second
            // line's start-up then keeps it open, but not as its own.
            if (quiet_init(line.slave.c_str()) != 0) return 4;
            const qel_test::Pty second = pts.open_pty();
            if (second.master < 0 || quiet_init(second.slave.c_str()) != 0) return 5;
            fd = -1;
        } else if (how == LongPathExit::OnlyFdReachesIt) {
            close(port); // the library's port, and the rest's last descriptor, closed
            fd = other;
        } else {
            fd = other; // one refused frame moves the rest to the application's own
            qel_ip.write_any_fd = 1;
            qel_ip.refusing = 1;
            quiet_send(9, 9); // dropped whole, behind the rest
            qel_ip.refusing = 0;
            // Then one of the two is closed, and fd parked.
            close(how == LongPathExit::OnlyTheLibrarysOwnPort ? other : port);
            fd = -1;
        }
        if (!watch_past_exit(line.master, kTorn, verdict[1])) return 3;
        std::exit(0);
    });
    const char seen = status == 0 ? read_verdict(verdict) : 'y';
    if (status != 0) {
        close(verdict[0]);
        close(verdict[1]);
    }
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(seen, 'y') << "the line at exit (see stderr)";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RestOnALongPath,
    ::testing::Values(LongPathCase{"OnlyFdReachesIt", LongPathExit::OnlyFdReachesIt},
                      LongPathCase{"OnlyTheLibrarysOwnPort", LongPathExit::OnlyTheLibrarysOwnPort},
                      LongPathCase{"OnlyTheDescriptorLastUsedForIt", LongPathExit::OnlyTheDescriptorLastUsedForIt},
                      LongPathCase{"OnlyTheRestartsPort", LongPathExit::OnlyTheRestartsPort}),
    case_name<LongPathCase>);

// Every pipe is on the one pipe file system: a rest torn on one pipe is
// that pipe's, by its inode, and a frame to another pipe goes alone.
TEST_F(RestBoundary, ARestTornOnAPipeIsNotAnotherPipes) {
    int first[2];
    int second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    const int status = exit_status_within(20, [&] {
        fcntl(first[1], F_SETFL, O_NONBLOCK);
        fcntl(second[1], F_SETFL, O_NONBLOCK);
        fd = first[1];
        tear(0x0101, 0x0101);
        fd = second[1];
        quiet_send(2, 2);
        _exit(0);
        return 0;
    });
    close(first[1]);
    close(second[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hex(drain(second[0])), hex(frame_of(2, 2)));
    EXPECT_EQ(hex(drain(first[0])), hex(first_bytes(kTorn, 3)));
    close(first[0]);
    close(second[0]);
}

// A line that is a plain file is never opened again by its name at exit:
// only a device node is. The application closed it; the file keeps the
// bytes it took, and nothing is written to it behind the application.
TEST_F(RestBoundary, AtExitAPlainFileIsLeftAlone) {
    char path[] = "/tmp/qel-plain-XXXXXX";
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    const int status = exit_status_within(20, [&] {
        fd = open(path, O_WRONLY | O_NONBLOCK);
        if (fd < 0) return 2;
        tear(0x0101, 0x0101);
        close(fd);
        fd = -1;
        std::exit(0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 3) << "the file got more than the torn frame's first 3 bytes";
    unlink(path);
}

// Lines with no name to open again (pipes here, as pty masters) whose
// descriptors still reach them keep their slots when a ninth line tears:
// each of the eight gets its rest at exit, and the ninth's is lost after
// its own wait.
TEST_F(RestBoundary, ASlotWhoseLineIsStillReachedIsNotGivenUp) {
    std::vector<std::array<int, 2>> lines(9);
    for (auto &ends : lines) ASSERT_EQ(pipe(ends.data()), 0);
    const int status = exit_status_within(20, [&] {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            fcntl(lines[i][1], F_SETFL, O_NONBLOCK);
            fd = lines[i][1];
            tear(static_cast<uint16_t>(i + 1), 1);
        }
        std::exit(0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        close(lines[i][1]);
        const Bytes whole = frame_of(static_cast<uint16_t>(i + 1), 1);
        const Bytes want = i + 1 < lines.size() ? whole : first_bytes(whole, 3);
        EXPECT_EQ(hex(drain(lines[i][0])), hex(want)) << "line " << i;
        close(lines[i][0]);
    }
}

// Eight lines tear and keep their rests, so the table is full when a ninth
// tears: finding that no slot can be given up looks at each line (at its
// node, once its descriptor is closed), and the ninth's rest then waits its
// last chance. The process has as many descriptors open during that wait,
// and once the rest has gone, as before the ninth frame.
struct FullTableCase {
    const char *name;
    bool close_each; // the application closes each of the eight lines' descriptors
};

class FullTable : public RestBoundary, public ::testing::WithParamInterface<FullTableCase> {};

int g_during_wait = -1; // descriptors open at the last chance's first wait

void count_then_let_the_rest_go() {
    if (g_during_wait < 0) g_during_wait = qel_test::open_descriptor_count();
    qel_ip.refusing = 0;
}

TEST_P(FullTable, ATearLeavesEveryDescriptorAsItWas) {
    std::vector<std::unique_ptr<PtyPair>> lines;
    for (int i = 0; i < 9; ++i) lines.push_back(std::make_unique<PtyPair>());
    const bool close_each = GetParam().close_each;
    const int status = exit_status_within(20, [&]() -> int {
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (quiet_init(lines[i]->slave_path()) != 0) return 2;
            tear(static_cast<uint16_t>(i + 1), 1);
            if (close_each) {
                close(fd);
                fd = -1;
            }
        }
        if (quiet_init(lines.back()->slave_path()) != 0) return 3;
        qel_ip.write_fd = fd;
        qel_ip.write_calls = 0;
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.tear_at = 3;
        qel_ip.refusing = 1;
        qel_ip.sleep_hook = count_then_let_the_rest_go;
        g_during_wait = -1;
        int before = -1;
        int after = -1;
        capture_console([&] { // counted within, where the console's own descriptors are open too
            before = qel_test::open_descriptor_count();
            send_cmd(9, 9);
            after = qel_test::open_descriptor_count();
        });
        qel_ip.sleep_hook = nullptr;
        if (g_during_wait != before || after != before) {
            std::fprintf(stderr, "descriptors: %d before the ninth frame, %d during its rest's wait, %d after it\n",
                         before, g_during_wait, after);
            return 1;
        }
        return expect_line(lines.back()->master(), frame_of(9, 9), "the ninth line");
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FullTable,
                         ::testing::Values(FullTableCase{"LinesStillOpen", false},
                                           FullTableCase{"LinesClosedNodesLookedAt", true}),
                         case_name<FullTableCase>);

// --- a node whose times change under the open line --------------------------------

enum class NodeChange { Chmod, Touch, Chown };
enum class Then { NextFrame, Exit };

struct TouchCase {
    const char *name;
    NodeChange change;
    Then then;
    bool no_statx; // a kernel without statx: the identity comes from fstat
};

class TouchedNode : public RestBoundary, public ::testing::WithParamInterface<TouchCase> {};

void change_node(const char *path, NodeChange change) {
    switch (change) {
    case NodeChange::Chmod:
        (void)chmod(path, 0600);
        break;
    case NodeChange::Touch:
        (void)utimensat(AT_FDCWD, path, nullptr, 0);
        break;
    case NodeChange::Chown:
        (void)chown(path, 0, 0);
        break;
    }
}

// udev updates a device node's times for every event it handles, and an
// administrator may chmod or chown it: the line stays the same line, and
// its rest goes with the next frame, or at exit. The node here is one in a
// tmpfs of the test's own, as devtmpfs makes /dev/ttyUSB0: its inode is
// its own, and never another device's.
TEST_P(TouchedNode, TheRestStillGoesOnItsLine) {
    const TouchCase c = GetParam();
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const int status = exit_status_within(20, [&] {
        if (getuid() != 0 || !own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance pts;
        if (!pts.mounted()) return kCannotShow;
        const qel_test::Pty car = pts.open_pty();
        if (car.master < 0) return 2;
        // The node is /dev/tty's number, 5:0, which opens this session's
        // terminal: the pty, made this process's own.
        const int terminal = setsid() < 0 ? -1 : open(car.slave.c_str(), O_RDWR);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return 2;
        char dir[] = "/tmp/qel-node-XXXXXX";
        if (mkdtemp(dir) == nullptr || mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return kCannotShow;
        const std::string node = std::string(dir) + "/ttyUSB0";
        if (mknod(node.c_str(), S_IFCHR | 0660, makedev(5, 0)) != 0) return kCannotShow;
        qel_ip.statx_errno = c.no_statx ? ENOSYS : 0;
        if (quiet_init(node.c_str()) != 0) return 3;
        tear(0x0101, 0x0101);
        usleep(20000); // the clock that stamps a node moves in ticks
        change_node(node.c_str(), c.change);
        if (c.then == Then::NextFrame) {
            quiet_send(2, 2);
            const int result = expect_line(car.master, joined({kTorn, frame_of(2, 2)}), "the line");
            return result == 0 && c.no_statx && qel_ip.statx_calls == 0 ? 4 : result;
        }
        // The reader is in this session, whose leader's exit hangs it up.
        (void)signal(SIGHUP, SIG_IGN);
        if (!watch_past_exit(car.master, kTorn, verdict[1])) return 5;
        std::exit(0);
    });
    const char seen = status == 0 && c.then == Then::Exit ? read_verdict(verdict) : 'y';
    if (status != 0 || c.then != Then::Exit) {
        close(verdict[0]);
        close(verdict[1]);
    }
    if (status == kCannotShow) GTEST_SKIP() << "needs root and mounts of its own (see stderr)";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(seen, 'y') << "the line at exit (see stderr)";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TouchedNode,
    ::testing::Values(TouchCase{"ChmodThenNextFrame", NodeChange::Chmod, Then::NextFrame, false},
                      TouchCase{"TouchThenNextFrame", NodeChange::Touch, Then::NextFrame, false},
                      TouchCase{"ChownThenNextFrame", NodeChange::Chown, Then::NextFrame, false},
                      TouchCase{"TouchThenExit", NodeChange::Touch, Then::Exit, false},
                      TouchCase{"ChmodThenExit", NodeChange::Chmod, Then::Exit, false},
                      TouchCase{"TouchWithoutStatx", NodeChange::Touch, Then::NextFrame, true},
                      TouchCase{"ChmodWithoutStatxThenExit", NodeChange::Chmod, Then::Exit, true}),
    case_name<TouchCase>);

// A devpts node's inode goes with its number to the next pty, so there a
// changed time may mean a pty made anew. A frame through another
// descriptor of the same open line (a dup) still finds its rest: kcmp
// tells it is the same open file, or, where the kernel refuses kcmp, the
// descriptor that tore shows the very inode the frame's does.
// The kernel's answer to kcmp for a case: allowed (0), refused, missing.
struct KcmpCase {
    const char *name;
    int kcmp_errno;
};

class TouchedPty : public RestBoundary, public ::testing::WithParamInterface<KcmpCase> {};

TEST_P(TouchedPty, ADupOfTheLineStillFindsItsRest) {
    const int kcmp_errno = GetParam().kcmp_errno;
    const int status = exit_status_within(20, [&] {
        return with_torn_car([&](const qel_test::DevptsInstance &, const qel_test::Pty &car) {
            const int other = dup(fd);
            usleep(20000);
            change_node(car.slave.c_str(), NodeChange::Chmod);
            qel_ip.kcmp_errno = kcmp_errno;
            fd = other;
            quiet_send(2, 2);
            return expect_line(car.master, joined({kTorn, frame_of(2, 2)}), "the line");
        });
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, TouchedPty,
                         ::testing::Values(KcmpCase{"KcmpAllowed", 0}, KcmpCase{"KcmpRefused", EPERM},
                                           KcmpCase{"KcmpMissing", ENOSYS}),
                         case_name<KcmpCase>);

// The parent tears on a devpts line and stays, holding the descriptor that
// tore; the node is touched; its child then sends through that descriptor,
// which it inherited. The slot names the parent's pid and number, so only
// the kernel can tell that the child's descriptor is the very open file:
// kcmp says so, and the child's frame carries the parent's rest first.
TEST_F(RestBoundary, AChildsFrameOnATouchedPtyCarriesItsParentsRest) {
    const int status = exit_status_within(20, [&] {
        return with_torn_car([&](const qel_test::DevptsInstance &, const qel_test::Pty &car) {
            if (syscall(SYS_kcmp, getpid(), getpid(), 0 /* KCMP_FILE */, fd, fd) != 0) {
                std::fprintf(stderr, "kcmp is not allowed here: %s\n", std::strerror(errno));
                return kCannotShow;
            }
            usleep(20000); // the clock that stamps a node moves in ticks
            change_node(car.slave.c_str(), NodeChange::Chmod);
            const pid_t child = fork();
            if (child < 0) return 3;
            if (child == 0) {
                quiet_send(2, 2);
                _exit(0);
            }
            int st = 0;
            if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 4;
            return expect_line(car.master, joined({kTorn, frame_of(2, 2)}), "the line");
        });
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own and kcmp (see stderr)";
    EXPECT_EQ(status, 0);
}


// --- a rest recorded by another process of the shared table ----------------------

// The parent tears a frame on car 1 and lets car 1 go; its child makes car
// 2, whose pty takes car 1's number, inode and descriptor number, and
// sends through a second descriptor of it. The number that tore is the
// parent's, not the child's: whatever the child has under it says nothing
// of the parent's line, with kcmp or without, so car 2 gets only its own
// frame.
class RestOfAnotherProcess : public RestBoundary, public ::testing::WithParamInterface<KcmpCase> {};

TEST_P(RestOfAnotherProcess, NeverGoesToAPtyUnderItsDescriptorNumberHere) {
    const int kcmp_errno = GetParam().kcmp_errno;
    const int status = exit_status_within(20, [&] {
        return with_torn_car([&](const qel_test::DevptsInstance &pts, const qel_test::Pty &car1) {
            usleep(30000); // car 2's node gets a change time of its own
            const int car1_port = fd;
            close(car1.master);
            close(fd);
            fd = -1;
            const pid_t child = fork();
            if (child < 0) return 3;
            if (child == 0) {
                const qel_test::Pty car2 = pts.open_pty();
                if (car2.master < 0) _exit(3);
                if (car2.number != car1.number) _exit(kCannotShow);
                const int own = qel_test::open_raw_slave(car2.slave.c_str());
                if (own < 0 || dup2(own, car1_port) != car1_port) _exit(4);
                close(own);
                const int other = fcntl(car1_port, F_DUPFD_CLOEXEC, 900);
                if (other < 0) _exit(4);
                qel_ip.kcmp_errno = kcmp_errno;
                fd = other;
                quiet_send(5, 5);
                _exit(expect_line(car2.master, frame_of(5, 5), "car 2"));
            }
            int child_status = 0;
            if (waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status)) return 5;
            return WEXITSTATUS(child_status);
        });
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, RestOfAnotherProcess,
                         ::testing::Values(KcmpCase{"KcmpAllowed", 0}, KcmpCase{"KcmpRefused", EPERM}),
                         case_name<KcmpCase>);

// The parent tears a frame; its child sends the next through a descriptor
// of its own, and that write takes only part of the rest. What is left is
// the child's now, meant for the child's descriptor: after the node is
// touched, a frame through yet another descriptor of the child's on the
// same open line still finds it.
TEST_F(RestBoundary, ARestLeftByAnotherProcesssWriteIsThatProcesss) {
    const int status = exit_status_within(20, [&] {
        return with_torn_car([&](const qel_test::DevptsInstance &, const qel_test::Pty &car) {
            const pid_t child = fork();
            if (child < 0) return 3;
            if (child == 0) {
                // Numbers the parent has nothing under.
                const int through = fcntl(fd, F_DUPFD_CLOEXEC, 900);
                const int then = fcntl(fd, F_DUPFD_CLOEXEC, 910);
                if (through < 0 || then < 0) _exit(4);
                fd = through;
                tear(2, 2); // 3 of the rest's 5 bytes go; the frame is dropped whole
                usleep(20000);
                change_node(car.slave.c_str(), NodeChange::Chmod);
                fd = then;
                quiet_send(3, 3);
                _exit(expect_line(car.master, joined({kTorn, frame_of(3, 3)}), "the line"));
            }
            int child_status = 0;
            if (waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status)) return 5;
            return WEXITSTATUS(child_status);
        });
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs a devpts instance of its own (see stderr)";
    EXPECT_EQ(status, 0);
}
// --- a slot that another process freed and filled again ----------------------------

int g_go_fd = -1;
int g_done_fd = -1;
bool g_hook_fired = false;

// The parent's exit-time wait for its rest: the child acts meanwhile, and
// then the line takes everything.
void let_the_child_act() {
    if (g_hook_fired) return;
    g_hook_fired = true;
    const char go = 'g';
    (void)!write(g_go_fd, &go, 1);
    char done = 0;
    (void)!read(g_done_fd, &done, 1);
    qel_ip.refusing = 0;
}

// The parent's exit sleeps between tries at L's rest. Meanwhile the child
// sends L's rest with a frame (the slot comes free) and tears a frame on
// M, whose rest fills the same slot. The parent wakes: that slot is
// another rest now, and it must not go down L; M's rest goes at the
// child's exit.
TEST_F(RestBoundary, AnExitThatSleptNeverSendsTheRestThatRefilledItsSlot) {
    const PtyPair line_l;
    const PtyPair line_m;
    int child_gone[2];
    ASSERT_EQ(pipe(child_gone), 0);
    const int status = exit_status_within(20, [&] {
        int go[2];
        int done[2];
        if (pipe(go) != 0 || pipe(done) != 0) return 2;
        if (quiet_init(line_l.slave_path()) != 0) return 3;
        tear(0x0101, 0x0101);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 4;
        if (child == 0) {
            close(child_gone[0]);
            char g = 0;
            if (read(go[0], &g, 1) != 1) _exit(1);
            qel_ip.refusing = 0;
            quiet_send(2, 2); // L's rest, then this frame
            const int l_port = fd;
            if (quiet_init(line_m.slave_path()) != 0) _exit(2);
            tear(3, 3); // M's rest takes the slot that came free
            const char d = 'd';
            (void)!write(done[1], &d, 1);
            while (getppid() == parent) usleep(1000);
            close(l_port);
            std::exit(0); // M's rest goes now
        }
        close(child_gone[1]);
        g_go_fd = go[1];
        g_done_fd = done[0];
        qel_ip.refusing = 1; // the exit's first try at L's rest is refused
        qel_ip.sleep_hook = let_the_child_act;
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    close(child_gone[1]);
    char eof = 0;
    pollfd pfd{child_gone[0], POLLIN, 0};
    (void)poll(&pfd, 1, 10000);
    (void)!read(child_gone[0], &eof, 1); // end of file: the child has exited
    close(child_gone[0]);
    EXPECT_EQ(hex(line_l.drain_master()), hex(joined({kTorn, frame_of(2, 2)})));
    EXPECT_EQ(hex(line_m.drain_master()), hex(frame_of(3, 3)));
}

// The parent sends a frame behind the line's held rest; between finding
// that rest's slot and claiming it, the child sends a frame of its own
// behind the rest and that frame tears, so the slot holds the child's rest
// now, still of the same line. The parent must look again and send that
// rest before its frame: the line gets every frame whole, in order.
TEST_F(RestBoundary, AFrameWhoseRestMovedOnLooksAgainBeforeItGoes) {
    const PtyPair line;
    const int status = exit_status_within(20, [&] {
        int go[2];
        int done[2];
        if (pipe(go) != 0 || pipe(done) != 0) return 2;
        if (quiet_init(line.slave_path()) != 0) return 3;
        tear(0x0101, 0x0101);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 4;
        if (child == 0) {
            char g = 0;
            if (read(go[0], &g, 1) != 1) _exit(1);
            qel_interpose_reset();
            qel_ip.write_fd = fd;
            qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
            qel_ip.tear_at = 5 + 3; // the held rest, and 3 bytes of (4, 4)
            qel_ip.refusing = 1;
            quiet_send(4, 4);
            qel_ip.refusing = 0;
            const char d = 'd';
            (void)!write(done[1], &d, 1);
            while (getppid() == parent) usleep(1000);
            _exit(0); // holds nothing by now
        }
        g_go_fd = go[1];
        g_done_fd = done[0];
        qel_interpose_reset();
        qel_ip.getpid_hook = let_the_child_act;
        g_hook_fired = false;
        quiet_send(2, 2);
        return g_hook_fired ? 0 : 5;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(line.drain_master()), hex(joined({kTorn, frame_of(4, 4), frame_of(2, 2)})));
}

// --- a claimer that dies in the middle of its claim -------------------------------

// A process killed while it has a slot claimed (SIGKILL, the OOM killer)
// must not block the line: the other processes' frames still go. The child
// sends a frame behind the held rest under ptrace, and is killed at its
// n-th system call stop, for every n until it gets through; the survivor
// then sends three frames, which must all reach the line, after the rest.
TEST_F(RestBoundary, AClaimerKilledAtAnyPointNeverBlocksTheLine) {
    int points = 0;
    int twice = 0;
    for (int kill_at = 1; kill_at < 200; ++kill_at) {
        const PtyPair line;
        int result_pipe[2];
        ASSERT_EQ(pipe(result_pipe), 0);
        const int status = exit_status_within(20, [&] {
            close(result_pipe[0]);
            if (quiet_init(line.slave_path()) != 0) return 2;
            tear(0x0101, 0x0101);
            const pid_t child = fork();
            if (child < 0) return 3;
            if (child == 0) {
                const int null = open("/dev/null", O_WRONLY);
                if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(1);
                if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kCannotShow); // as under qemu-user
                raise(SIGSTOP);
                send_cmd(2, 2);
                _exit(0);
            }
            int st = 0;
            if (waitpid(child, &st, 0) != child) return 4;
            if (WIFEXITED(st) && WEXITSTATUS(st) == kCannotShow) return kCannotShow;
            if (!WIFSTOPPED(st)) return 4;
            (void)ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(PTRACE_O_EXITKILL));
            bool got_through = false;
            for (int stop = 0;; ++stop) {
                if (stop == kill_at) {
                    kill(child, SIGKILL);
                    // Every other time it is left a zombie while the survivor
                    // sends: gone, but not yet reaped.
                    siginfo_t info{};
                    (void)waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (kill_at % 2 == 0 ? WNOWAIT : 0));
                    break;
                }
                if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, &st, 0) != child) return 5;
                if (WIFEXITED(st) || WIFSIGNALED(st)) {
                    got_through = true;
                    break;
                }
            }
            for (uint16_t i = 0; i < 3; ++i) quiet_send(7, 7);
            if (!got_through && kill_at % 2 == 0) (void)waitpid(child, &st, 0);
            const char through = got_through ? 'y' : 'n';
            (void)!write(result_pipe[1], &through, 1);
            _exit(0);
        });
        close(result_pipe[1]);
        if (status == kCannotShow) {
            close(result_pipe[0]);
            GTEST_SKIP() << "needs ptrace, which this system (qemu-user?) lacks";
        }
        char through = '?';
        (void)!read(result_pipe[0], &through, 1);
        close(result_pipe[0]);
        ASSERT_EQ(status, 0) << "killed at stop " << kill_at;
        const Bytes got = line.drain_master();
        const Bytes survivor = joined({frame_of(7, 7), frame_of(7, 7), frame_of(7, 7)});
        ASSERT_GE(got.size(), kTorn.size() + survivor.size()) << "killed at stop " << kill_at << ": " << hex(got);
        EXPECT_EQ(hex(Bytes(got.end() - static_cast<long>(survivor.size()), got.end())), hex(survivor))
            << "killed at stop " << kill_at << ": the line got " << hex(got);
        EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + static_cast<long>(kTorn.size()))), hex(kTorn))
            << "killed at stop " << kill_at << ": the rest first";
        if (got.size() > kTorn.size() + frame_of(2, 2).size() + survivor.size()) ++twice;
        ++points;
        if (through == 'y') break;
    }
    std::printf("killed at %d points of a claim; a rest went twice after %d of them (a write done, its record not)\n",
                points - 1, twice);
    EXPECT_GT(points, 5);
}

// --- what /proc tells of a claimer: a dead one under a live pid, a live one hidden ----

// Enters pid and mount namespaces of this process's own (inside a new user
// namespace, as root there, when not root), so that the next process it
// forks is pid 1 of a pid namespace nobody else forks in. False, with the
// reason in why, where the system allows none.
bool enter_own_pids(std::string &why) {
    if (geteuid() != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0) {
            why = std::string("no user namespace of our own: ") + std::strerror(errno);
            return false;
        }
        char map[64];
        const auto put = [&](const char *file, unsigned id) {
            std::snprintf(map, sizeof map, "0 %u 1\n", id);
            const int f = open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = f >= 0 && write(f, map, std::strlen(map)) == static_cast<ssize_t>(std::strlen(map));
            if (f >= 0) close(f);
            return ok;
        };
        const int deny = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
        if (deny >= 0) {
            (void)!write(deny, "deny", 4);
            close(deny);
        }
        if (!put("/proc/self/uid_map", uid) || !put("/proc/self/gid_map", gid)) {
            why = std::string("cannot map our ids in the user namespace: ") + std::strerror(errno);
            return false;
        }
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        why = std::string("no pid namespace of our own: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// In pid 1 of its own pid namespace: a /proc of that namespace, in mounts
// of this process's own, so that /proc/PID/stat tells of its pids.
bool mount_own_proc(std::string &why, const char *options = nullptr) {
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
        why = std::string("cannot mount a /proc of our own: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A process's start time in clock ticks since boot (field 22 of
// /proc/PID/stat); 0 if /proc does not tell.
unsigned long long start_ticks(pid_t pid) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    FILE *stat = std::fopen(name, "re");
    if (stat == nullptr) return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[n] = '\0';
    const char *p = std::strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 22; ++field) p = std::strchr(p + 1, ' ');
    return p == nullptr ? 0 : std::strtoull(p + 1, nullptr, 10);
}

enum class AtWrite { Stopped, NeverWrote, CannotTell };

// Lets a child that stopped itself under ptrace run on until it enters a
// write to number, and leaves it stopped there.
AtWrite run_to_write(pid_t child, int number) {
    int ended = 0;
    switch (qel_test::run_to_syscall(child, {SYS_write, -1, number, -1, false}, 1, nullptr, ended)) {
    case qel_test::Stopped::AtCall:
        return AtWrite::Stopped;
    case qel_test::Stopped::CannotShow:
        return AtWrite::CannotTell;
    default:
        return AtWrite::NeverWrote;
    }
}

// Why a case cannot be shown here, for the test to skip with.
int cannot_show(int why_fd, const std::string &why) {
    (void)!write(why_fd, why.data(), why.size());
    return kCannotShow;
}

// Runs case as pid 1 of a pid namespace of its own; its exit status, or
// kCannotShow with the reason in why.
int in_own_pids(const std::function<int(int)> &body, std::string &why) {
    int why_pipe[2];
    if (pipe(why_pipe) != 0) return 2;
    const int status = exit_status_within(30, [&] {
        close(why_pipe[0]);
        std::string own;
        if (!enter_own_pids(own)) return cannot_show(why_pipe[1], own);
        const pid_t first = fork(); // pid 1 of the namespace
        if (first < 0) return 2;
        if (first > 0) {
            int st = 0;
            if (waitpid(first, &st, 0) != first) return 2;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
        }
        alarm(25);
        _exit(body(why_pipe[1]));
    });
    close(why_pipe[1]);
    char text[256] = {};
    (void)!read(why_pipe[0], text, sizeof text - 1);
    close(why_pipe[0]);
    why = text;
    return status;
}

// Takes on uid, with no other group than its own; false if refused.
bool become(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

// A child that sends (2, 2) behind the held rest, as uid if not 0, held
// under ptrace as it enters its write to the line, the slot claimed: 0 and
// its pid in claimer, else why not.
int claimer_in_its_write(int why_fd, uid_t uid, pid_t &claimer) {
    bool no_ptrace = false;
    claimer = qel_test::start_traced(
        [uid] {
            if (uid != 0 && !become(uid)) _exit(1);
            send_cmd(2, 2);
        },
        no_ptrace);
    if (no_ptrace) return cannot_show(why_fd, "no ptrace here");
    if (claimer < 0) return 5;
    const AtWrite at = run_to_write(claimer, fd);
    if (at == AtWrite::CannotTell) return cannot_show(why_fd, "no system call info from ptrace here");
    if (at == AtWrite::NeverWrote) {
        std::fprintf(stderr, "the claimer never wrote to the line\n");
        return 5;
    }
    return 0;
}

// The case below, as pid 1 of its own pid namespace.
int claimer_under_a_reused_pid(int why_fd) {
    std::string why;
    if (!mount_own_proc(why)) return cannot_show(why_fd, why);
    const qel_test::DevptsInstance pts;
    if (!pts.mounted()) return cannot_show(why_fd, pts.why());
    const qel_test::Pty car = pts.open_pty();
    if (car.master < 0 || quiet_init(car.slave.c_str()) != 0) return 4;
    tear(0x0101, 0x0101);
    pid_t claimer = -1;
    const int held = claimer_in_its_write(why_fd, 0, claimer);
    if (held != 0) return held;
    int st = 0;
    const unsigned long long claimer_start = start_ticks(claimer);
    kill(claimer, SIGKILL);
    if (waitpid(claimer, &st, 0) != claimer || claimer_start == 0) return 6;
    // Its pid to a live process, one that started a tick later than it.
    int hold[2];
    if (pipe(hold) != 0) return 7;
    pid_t heir = -1;
    for (;;) {
        const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        char before[16];
        const int len = std::snprintf(before, sizeof before, "%d", static_cast<int>(claimer) - 1);
        const bool set = last >= 0 && write(last, before, static_cast<std::size_t>(len)) == len;
        const int err = errno;
        if (last >= 0) close(last);
        if (!set) return cannot_show(why_fd, std::string("cannot choose the next pid: ") + std::strerror(err));
        heir = fork();
        if (heir < 0) return 7;
        if (heir == 0) {
            char c = 0;
            close(hold[1]);
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        if (heir != claimer) {
            std::fprintf(stderr, "the live process got pid %d, not %d\n", static_cast<int>(heir),
                         static_cast<int>(claimer));
            return 8;
        }
        if (start_ticks(heir) != claimer_start) break;
        kill(heir, SIGKILL);
        (void)waitpid(heir, &st, 0);
        usleep(2000);
    }
    for (int i = 0; i < 3; ++i) quiet_send(7, 7);
    const int result = expect_line(car.master, joined({kTorn, frame_of(7, 7), frame_of(7, 7), frame_of(7, 7)}),
                                   "the survivor's line");
    close(hold[1]);
    (void)waitpid(heir, &st, 0);
    return result;
}

// A claim names its claimer by pid and start time, since a pid alone comes
// back: the child is killed while it writes the held rest with a frame of
// its own (the slot claimed), and a live process gets its pid (in a pid
// namespace of the test's own, through ns_last_pid). The claimer is still
// dead, so the survivor's frames go, after the rest.
TEST_F(RestBoundary, AClaimerWhosePidALiveProcessGotIsStillDead) {
    std::string why;
    const int status = in_own_pids(claimer_under_a_reused_pid, why);
    if (status == kCannotShow) GTEST_SKIP() << why;
    EXPECT_EQ(status, 0) << "see stderr";
}

// The case below, as pid 1 of its own pid namespace, as root.
int claimer_hidden_by_proc(int why_fd) {
    std::string why;
    if (!mount_own_proc(why, "hidepid=2")) return cannot_show(why_fd, why);
    const qel_test::DevptsInstance pts;
    if (!pts.mounted()) return cannot_show(why_fd, pts.why());
    const qel_test::Pty car = pts.open_pty();
    if (car.master < 0 || quiet_init(car.slave.c_str()) != 0) return 4;
    tear(0x0101, 0x0101);
    constexpr uid_t kClaimerUid = 40001;
    constexpr uid_t kSurvivorUid = 40002;
    pid_t claimer = -1;
    const int held = claimer_in_its_write(why_fd, kClaimerUid, claimer);
    if (held != 0) return held;
    int st = 0;
    // The claimer holds the slot, stopped as it writes; the survivor, of
    // another uid, cannot see it in /proc.
    const pid_t survivor = fork();
    if (survivor < 0) return 6;
    if (survivor == 0) {
        if (!become(kSurvivorUid)) _exit(1);
        char name[40];
        std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(claimer));
        const int look = open(name, O_RDONLY | O_CLOEXEC);
        if (look >= 0) _exit(kCannotShow);
        quiet_send(7, 7);
        _exit(0);
    }
    if (waitpid(survivor, &st, 0) != survivor || !WIFEXITED(st)) return 6;
    if (WEXITSTATUS(st) == kCannotShow) return cannot_show(why_fd, "hidepid=2 does not hide a process here");
    if (WEXITSTATUS(st) != 0) return 6;
    if (ptrace(PTRACE_DETACH, claimer, nullptr, nullptr) != 0 || waitpid(claimer, &st, 0) != claimer ||
        !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        return 7;
    }
    return expect_line(car.master, joined({kTorn, frame_of(2, 2)}), "the line");
}

// A claimer that /proc does not show (mounted with hidepid=2, the claimer
// of another uid) may be alive: its claim is not taken over. The survivor's
// frame, which cannot go behind a rest another process is writing, is
// dropped whole, and the claimer's write, once it goes on, sends the rest
// once.
TEST_F(RestBoundary, AClaimerThatProcHidesIsNotTakenOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a claimer and a survivor of two uids of their own";
    std::string why;
    const int status = in_own_pids(claimer_hidden_by_proc, why);
    if (status == kCannotShow) GTEST_SKIP() << why;
    EXPECT_EQ(status, 0) << "see stderr";
}

// --- two processes at one slot at the same moment ------------------------------

// Whose torn frame the rest is: the sender's (the writer sends its own frame
// behind it), or the writer's own (it is writing its rest in the retry of
// the call that tore).
enum class WhoseRest { TheSenders, TheWritersOwn };

struct SameMomentCase {
    const char *name;
    WhoseRest rest;
    int write_no;          // the writer's write to the line that carries the rest
    std::size_t write_len; // and its length
    std::vector<Bytes> want; // the far end's frames, in order
};

class SameMoment : public RestBoundary, public ::testing::WithParamInterface<SameMomentCase> {};

// Runs the traced child to the entry of its write_no-th write to port; 0
// there, else why not (kCannotShow where the kernel gives no record of the
// call).
int stop_at_write(pid_t child, int port, int write_no, std::size_t write_len) {
    qel_test::SyscallSeen call{};
    int ended = 0;
    switch (qel_test::run_to_syscall(child, {SYS_write, -1, port, -1, false}, write_no, &call, ended)) {
    case qel_test::Stopped::AtCall:
        break;
    case qel_test::Stopped::CannotShow:
        std::fprintf(stderr, "no PTRACE_GET_SYSCALL_INFO here (a kernel before 5.3)\n");
        return kCannotShow;
    case qel_test::Stopped::Ended:
        std::fprintf(stderr, "the writer ended before its write %d to the line\n", write_no);
        return 11;
    default:
        return 10;
    }
    if (static_cast<std::size_t>(call.args[2]) != write_len) {
        std::fprintf(stderr, "the writer's write %d to the line is %lld bytes, not %zu\n", write_no, call.args[2],
                     write_len);
        return 12;
    }
    return 0;
}

// One process is writing the line's rest: it holds the rest's slot, and is
// held under ptrace at the very write system call. Another process sends a
// frame to the same line just then. That frame cannot go ahead of the rest
// nor behind it (the rest is not all out yet), so it is dropped whole; once
// the writer's write is through, the next frame goes as usual. The far end
// gets whole frames only, each once, the rest first.
TEST_P(SameMoment, AFrameWhileAnotherProcessWritesTheRestNeverGoesInsideIt) {
    const SameMomentCase &c = GetParam();
    const PtyPair line;
    const int status = exit_status_within(20, [&] {
        if (quiet_init(line.slave_path()) != 0) return 2;
        if (c.rest == WhoseRest::TheSenders) tear(0x0101, 0x0101);
        qel_interpose_reset();
        bool no_ptrace = false;
        const pid_t writer = qel_test::start_traced(
            [&c] {
                if (c.rest == WhoseRest::TheWritersOwn) {
                    qel_ip.write_fd = fd;
                    qel_ip.write_fault = QEL_WRITE_TEAR; // 3 bytes, and the rest on the retry
                    qel_ip.tear_at = 3;
                    send_cmd(0x0101, 0x0101);
                } else {
                    send_cmd(2, 2);
                }
            },
            no_ptrace);
        if (no_ptrace) return kCannotShow; // as under qemu-user
        if (writer < 0) return 4;
        int st = 0;
        const int stopped = stop_at_write(writer, fd, c.write_no, c.write_len);
        if (stopped != 0) return stopped;
        quiet_send(3, 3); // while the writer is inside the rest's write
        if (ptrace(PTRACE_DETACH, writer, nullptr, nullptr) != 0) return 6;
        if (waitpid(writer, &st, 0) != writer || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 7;
        quiet_send(4, 4);
        return 0;
    });
    if (status == kCannotShow) GTEST_SKIP() << "needs ptrace with a record of the call (see stderr)";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hex(line.drain_master()), hex(joined(c.want)));
}

INSTANTIATE_TEST_SUITE_P(
    Whose, SameMoment,
    ::testing::Values(SameMomentCase{"TheSendersRestWithTheWritersFrame", WhoseRest::TheSenders, 1, 5 + 8,
                                     {kTorn, frame_of(2, 2), frame_of(4, 4)}},
                      SameMomentCase{"TheWritersOwnRestInItsRetry", WhoseRest::TheWritersOwn, 2, 5,
                                     {kTorn, frame_of(4, 4)}}),
    case_name<SameMomentCase>);

} // namespace
