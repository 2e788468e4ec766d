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

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qel_test::Bytes;
using qel_test::capture_console;
using qel_test::exit_status_within;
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

// A rest whose node has gone (car 1's pty was closed) is not sent at exit
// through a node that took its name, even though nothing else reaches it.
TEST_F(RestBoundary, AtExitANodeMadeAnewUnderTheSameNameGetsNothing) {
    const int status = exit_status_within(20, [&] {
        if (!own_mounts()) return kCannotShow;
        const qel_test::DevptsInstance pts;
        if (!pts.mounted()) return kCannotShow;
        const qel_test::Pty car1 = pts.open_pty();
        if (car1.master < 0 || quiet_init(car1.slave.c_str()) != 0) return 2;
        tear(0x0101, 0x0101);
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

} // namespace
