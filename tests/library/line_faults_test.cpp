// SPDX-License-Identifier: MIT
// The line when it misbehaves: a start-up whose settings fail, a driver that
// makes only part of a rate, signals and hard errors in the middle of a torn
// frame, and what a process still owes its line when it exits or unloads the
// library. Read back on the pty's master, the console and errno.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"
#include "support/started_port.h"
#include "support/syscall_stop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using qel_test::Bytes;
using qel_test::capture_console;
using qel_test::Console;
using qel_test::first_bytes;
using qel_test::frame_of;
using qel_test::joined;
using qel_test::fill_line;
using qel_test::PtyPair;
using qel_test::trace_of;

constexpr long long kMs = 1000000;

long long monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now); // virtual while the test says so
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

class LineFaults : public qel_test::StartedPort {
protected:
    void send(uint16_t a, uint16_t b) {
        console_ = capture_console([&] { send_cmd(a, b); });
    }
};

// --- a child process that exits, followed from its parent ------------------------

struct ChildRun {
    int status;          // exit status; -1: killed at the bound; -3: died of a signal
    std::string report;  // what it wrote to its report descriptor, and the interposed calls it made
    long long reaped_ns; // when it was seen to end, on CLOCK_MONOTONIC
};

// Runs body in a child, which should end the process itself (std::exit, to
// run what a normal exit runs). The body gets a descriptor for its report;
// qel_ip.event_fd may be set to it to follow the library's calls.
ChildRun run_child(int seconds, const std::function<int(int)> &body) {
    int report[2];
    if (pipe(report) != 0) return {-2, "", 0};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) return {-2, "", 0};
    if (child == 0) {
        close(report[0]);
        _exit(body(report[1]));
    }
    close(report[1]);
    ChildRun run{-1, "", 0};
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < seconds * 1000 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(1000);
    }
    run.reaped_ns = monotonic_ns();
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0) run.report.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    return run;
}

void report_line(int out, const char *kind, long long value) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld 0\n", kind, value);
    if (n > 0) (void)!write(out, line, static_cast<std::size_t>(n));
}

struct Event {
    std::string kind;
    long long first, second;
};

std::vector<Event> events_of(const std::string &report, const std::string &kind) {
    std::vector<Event> found;
    std::istringstream in(report);
    Event e;
    while (in >> e.kind >> e.first >> e.second) {
        if (e.kind == kind) found.push_back(e);
    }
    return found;
}

long long reported(const std::string &report, const std::string &kind) {
    const std::vector<Event> found = events_of(report, kind);
    return found.empty() ? -1 : found.front().first;
}

// --- start-up ---------------------------------------------------------------------

// A program run as `prog >log 2>&1` finds each call's console lines in the
// log in the order they were made, as soon as the call returns, also when
// the line settings fail half-way.
TEST(StartUpConsole, FailingSettingsLeaveEveryLineOutInOrderOnReturn) {
    qel_test::Watchdog watchdog{30};
    PtyPair pty;
    char log[] = "/tmp/qel-startup-log-XXXXXX";
    const int made = mkstemp(log);
    ASSERT_GE(made, 0);
    close(made);
    const ChildRun run = run_child(10, [&](int report) {
        // A file on stdout, opened anew: fully buffered, whatever the test's
        // own stdout is. stderr shares it.
        if (std::freopen(log, "w", stdout) == nullptr) return 1;
        if (dup2(fileno(stdout), STDERR_FILENO) < 0) return 1;
        qel_interpose_reset();
        qel_ip.tcsetattr_errno = EIO;
        const int result = qel_racecar_init(115200, pty.slave_path());
        const int err = errno;
        std::ifstream at_return(log, std::ios::binary); // what the log holds now, before any later flush
        std::ostringstream text;
        text << at_return.rdbuf();
        const std::string got = text.str();
        (void)!write(report, got.data(), got.size());
        return result == -1 && err == EIO ? 0 : 2;
    });
    unlink(log);
    EXPECT_EQ(run.status, 0) << "qel_racecar_init did not fail with EIO";
    EXPECT_EQ(run.report, "Open Serial port success! \nfcntl=0\ncom set error: Input/output error\n");
}

// glibc before 2.42 keeps one rate field in the record, and there only a
// zero input rate can differ from the output rate.
speed_t input_rate_apart_from(speed_t out) {
    termios t{};
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, out);
    return cfgetispeed(&t) == B9600 && cfgetospeed(&t) == out ? B9600 : B0;
}

// A driver that sets the output rate but keeps its input rate: tcsetattr
// succeeds, and the controller's replies would be read at the wrong rate.
TEST_F(LineFaults, ADriverThatKeepsItsInputRateFailsTheSettings) {
    qel_ip.input_rate_kept = 1;
    qel_ip.input_rate = input_rate_apart_from(B115200);
    int result = 0;
    int err = 0;
    const Console c = capture_console([&] {
        errno = 0;
        result = set_opt(fd, 115200, 8, 'N', 1);
        err = errno;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(c.err, "com set error: Invalid argument\n");
    EXPECT_EQ(c.out, "");
}

// --- the wait for a torn frame's rest, on a clock the test controls ----------------

struct LineTime {
    const char *name;
    int set_opt_rate; // 0: the application sets app_rate itself
    speed_t app_rate;
    std::size_t tear_at;
    long long first_sleep_ns; // the line time of the missing bytes at 12 bits a byte
};

void PrintTo(const LineTime &t, std::ostream *os) { *os << t.name; }

class RestLineTime : public LineFaults, public ::testing::WithParamInterface<LineTime> {};

TEST_P(RestLineTime, FirstWaitIsTheTimeTheLineNeedsForTheMissingBytes) {
    const LineTime t = GetParam();
    if (t.set_opt_rate != 0) {
        ASSERT_EQ(capture_console([&] { set_opt(fd, t.set_opt_rate, 8, 'N', 1); }).out, "set done!\n");
    } else {
        termios tio;
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfsetispeed(&tio, t.app_rate);
        cfsetospeed(&tio, t.app_rate);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    }
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_TEAR;
    qel_ip.tear_at = t.tear_at;
    send(300, 200);
    qel_ip.virtual_clock = 0;
    EXPECT_NEAR(static_cast<double>(qel_ip.sleep_first_ns), static_cast<double>(t.first_sleep_ns), 1000.0);
    EXPECT_EQ(qel_ip.write_calls, 2);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RestLineTime,
    ::testing::Values(LineTime{"At460800SevenBytes", 460800, B0, 1, 7LL * 12 * 1000000000 / 460800},  // 182 us
                      LineTime{"At460800SixBytes", 460800, B0, 2, 6LL * 12 * 1000000000 / 460800},    // 156 us
                      LineTime{"AppsOwn230400", 0, B230400, 1, 7LL * 12 * 1000000000 / 230400},       // 365 us
                      LineTime{"AppsOwn57600", 0, B57600, 6, 2LL * 12 * 1000000000 / 57600},          // 417 us
                      LineTime{"At38400TwoBytes", 38400, B0, 6, 2LL * 12 * 1000000000 / 38400}),      // 625 us
    [](const auto &info) { return std::string(info.param.name); });

// --- signals and hard errors around a torn frame ----------------------------------

// The first write takes 3 bytes; later ones are refused while `refusing` is
// set. After that, the first write is interrupted by a signal, and the rest
// pass.
long interrupted_once_room_is_back(int, int call, size_t) {
    static bool interrupted;
    if (call == 0) {
        interrupted = false;
        return 3;
    }
    if (qel_ip.refusing != 0) return QEL_REFUSE;
    if (!interrupted) {
        interrupted = true;
        return QEL_INTERRUPT;
    }
    return 1000;
}

// The first write takes 3 bytes, the retry in the same call is interrupted,
// and the rest pass.
long retry_interrupted(int, int call, size_t) {
    if (call == 0) return 3;
    return call == 1 ? QEL_INTERRUPT : 1000;
}

struct Interruption {
    const char *name;
    qel_write_limit_fn limit;
    int refusing; // the rest is held before the signal comes
};

void PrintTo(const Interruption &i, std::ostream *os) { *os << i.name; }

class InterruptedRest : public LineFaults, public ::testing::WithParamInterface<Interruption> {};

// A signal is no failure of the line: the rest is still owed to it, and the
// line carries both frames whole.
TEST_P(InterruptedRest, KeepsTheRestForItsLine) {
    const Interruption i = GetParam();
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = i.limit;
    qel_ip.refusing = i.refusing;
    send(300, 200);
    qel_ip.refusing = 0;
    if (i.refusing != 0) {
        send(7, 9); // interrupted before anything went: dropped whole
        EXPECT_EQ(console_.out, trace_of(frame_of(7, 9)));
    }
    send(1, 2);
    qel_ip.virtual_clock = 0;
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(1, 2)}));
}

INSTANTIATE_TEST_SUITE_P(Where, InterruptedRest,
                         ::testing::Values(Interruption{"TheRetryInTheCall", retry_interrupted, 0},
                                           Interruption{"TheRestWithTheNextFrame", interrupted_once_room_is_back, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The first write takes 3 bytes, the retry in the same call fails with EIO,
// and the rest pass.
long retry_fails(int, int call, size_t) {
    if (call == 0) return 3;
    return call == 1 ? QEL_FAIL : 1000;
}

// A line that failed owes nothing more of what it was given: what goes on it
// afterwards (the adapter back, or another one under the same number) starts
// with a frame of its own, not with the failed frame's tail.
TEST_F(LineFaults, AHardErrorOnTheRetryGivesTheRestUp) {
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = retry_fails;
    send(300, 200);
    EXPECT_EQ(qel_ip.write_calls, 2);
    send(1, 2);
    qel_ip.virtual_clock = 0;
    EXPECT_EQ(qel_ip.write_calls, 3);
    EXPECT_EQ(pty_.drain_master(), joined({first_bytes(frame_of(300, 200), 3), frame_of(1, 2)}));
}

// The first write takes 3 bytes; later ones are refused while `refusing` is
// set; then a write of a rest and a frame takes just the rest, and any
// other write passes.
long room_for_just_the_rest(int, int call, size_t n) {
    if (call == 0) return 3;
    if (qel_ip.refusing != 0) return QEL_REFUSE;
    return n > 8 ? static_cast<long>(n) - 8 : static_cast<long>(n);
}

// The first write takes nothing, and the rest pass.
long first_takes_nothing(int, int call, size_t n) { return call == 0 ? 0 : static_cast<long>(n); }

struct NoRoomForTheFrame {
    const char *name;
    qel_write_limit_fn limit;
    bool torn_first; // send_cmd(300, 200) tears first, and its rest is held
};

void PrintTo(const NoRoomForTheFrame &c, std::ostream *os) { *os << c.name; }

class NoRoomForTheFrameCase : public LineFaults, public ::testing::WithParamInterface<NoRoomForTheFrame> {};

// A write that leaves the frame untouched means the line's queue is full:
// the frame is dropped whole at once, as any frame that finds no room, with
// no wait and no second try, and the next one goes alone. Where a rest went
// first, the line is back in step.
TEST_P(NoRoomForTheFrameCase, TheFrameIsDroppedWholeWithoutWaiting) {
    const NoRoomForTheFrame c = GetParam();
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = c.limit;
    if (c.torn_first) {
        qel_ip.refusing = 1;
        send(300, 200);
        qel_ip.refusing = 0;
    }
    const int writes_before = qel_ip.write_calls;
    const int sleeps_before = qel_ip.sleep_calls;
    send(7, 9);
    EXPECT_EQ(console_.out, trace_of(frame_of(7, 9)));
    EXPECT_EQ(qel_ip.write_calls, writes_before + 1) << "the dropped frame was tried again";
    EXPECT_EQ(qel_ip.sleep_calls, sleeps_before) << "the call waited for a frame it drops";
    send(1, 2);
    qel_ip.virtual_clock = 0;
    EXPECT_EQ(qel_ip.write_calls, writes_before + 2);
    const Bytes before = c.torn_first ? frame_of(300, 200) : Bytes{};
    EXPECT_EQ(pty_.drain_master(), joined({before, frame_of(1, 2)}));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NoRoomForTheFrameCase,
    ::testing::Values(NoRoomForTheFrame{"TakesJustTheRestBeforeIt", room_for_just_the_rest, true},
                      NoRoomForTheFrame{"TakesNothingOfALoneFrame", first_takes_nothing, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- at exit ------------------------------------------------------------------------

// The first write takes 3 bytes; later ones are refused while `refusing` is
// set, then each takes a single byte.
long a_byte_at_a_time(int, int call, size_t) {
    if (call == 0) return 3;
    return qel_ip.refusing != 0 ? QEL_REFUSE : 1;
}

// Tears send_cmd(300, 200) after 3 bytes and holds its rest: the first part
// of each exit case, in the child.
void tear_and_hold(qel_write_limit_fn limit) {
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = limit;
    qel_ip.refusing = 1;
    capture_console([] { send_cmd(300, 200); });
}

long refuse_after_the_tear(int, int call, size_t) { return call == 0 ? 3 : QEL_REFUSE; }

// A rest the line never takes holds the exit up for 100 ms, no more: the
// library asks to sleep until no later than that, on a clock the test moves.
TEST_F(LineFaults, ExitWithALineThatNeverHasRoomWaitsItsBoundAndNoMore) {
    const ChildRun run = run_child(10, [](int report) -> int {
        qel_ip.virtual_clock = 1;
        qel_ip.virtual_now_ns = 1000 * kMs;
        tear_and_hold(refuse_after_the_tear);
        report_line(report, "exit_at", monotonic_ns());
        qel_ip.event_fd = report;
        std::exit(0);
    });
    ASSERT_EQ(run.status, 0);
    const long long exit_at = reported(run.report, "exit_at");
    long long slept = 0;
    long long latest = 0;
    for (const Event &e : events_of(run.report, "sleep")) {
        slept += e.first;
        latest = e.second > latest ? e.second : latest;
    }
    EXPECT_NEAR(static_cast<double>(slept), 100.0 * kMs, 1.0 * kMs) << "time the exit waited for the rest";
    EXPECT_LE(latest - exit_at, 100 * kMs) << "a sleep asked to end past the bound";
    EXPECT_EQ(pty_.drain_master(), first_bytes(frame_of(300, 200), 3));
}

// The same on the real clock, timed as a figure. The deadlines the library
// asks for all fall within the bound after its first one, however long the
// machine holds the process up.
TEST_F(LineFaults, ExitWithALineThatNeverHasRoomTakesAbout100Ms) {
    const ChildRun run = run_child(10, [](int report) -> int {
        tear_and_hold(refuse_after_the_tear);
        report_line(report, "exit_at", monotonic_ns());
        qel_ip.event_fd = report;
        std::exit(0);
    });
    ASSERT_EQ(run.status, 0);
    const std::vector<Event> sleeps = events_of(run.report, "sleep");
    ASSERT_FALSE(sleeps.empty());
    long long earliest = sleeps.front().second;
    long long latest = earliest;
    for (const Event &e : sleeps) {
        earliest = e.second < earliest ? e.second : earliest;
        latest = e.second > latest ? e.second : latest;
    }
    EXPECT_LE(latest - earliest, 100 * kMs) << "the exit's waits span more than its bound";
    const long long took = run.reaped_ns - reported(run.report, "exit_at");
    std::printf("figure: exit with a rest the line never takes: %.1f ms (bound 100 ms), %zu sleeps\n",
                static_cast<double>(took) / kMs, sleeps.size());
    EXPECT_EQ(pty_.drain_master(), first_bytes(frame_of(300, 200), 3));
}

// A blocking port at exit: each wait for room lasts up to the deadline (the
// poll timeout is rounded up to whole milliseconds, never down), and the
// rest goes out a byte at a time, whole.
TEST_F(LineFaults, ExitOnABlockingPortWaitsForRoomUpToTheBound) {
    const int port = fd;
    const ChildRun run = run_child(10, [port](int report) -> int {
        qel_ip.virtual_clock = 1;
        qel_ip.virtual_now_ns = 1000 * kMs;
        tear_and_hold(a_byte_at_a_time);
        qel_ip.refusing = 0;
        if (fcntl(port, F_SETFL, 0) != 0) return 1;
        report_line(report, "exit_at", monotonic_ns());
        qel_ip.event_fd = report;
        std::exit(0);
    });
    fcntl(port, F_SETFL, O_NONBLOCK); // the child shared the open file
    ASSERT_EQ(run.status, 0);
    const long long deadline = reported(run.report, "exit_at") + 100 * kMs;
    const std::vector<Event> polls = events_of(run.report, "poll");
    EXPECT_EQ(polls.size(), 5u) << "one wait for room before each byte of the rest";
    for (const Event &e : polls) {
        EXPECT_GE(e.second + e.first * kMs, deadline)
            << "a wait of " << e.first << " ms at " << (deadline - e.second) << " ns before the deadline";
    }
    EXPECT_EQ(pty_.drain_master(), frame_of(300, 200));
}

// A blocking port whose line is really full at exit: the rest is given up
// at the bound, and the process ends; a plain write would block for good.
TEST_F(LineFaults, ExitOnAFullBlockingLineDoesNotHang) {
    const int port = fd;
    const ChildRun run = run_child(10, [port](int report) -> int {
        tear_and_hold(refuse_after_the_tear);
        qel_ip.write_fault = QEL_WRITE_PASS;
        fill_line(port);
        if (fcntl(port, F_SETFL, 0) != 0) return 1;
        report_line(report, "exit_at", monotonic_ns());
        std::exit(0);
    });
    fcntl(port, F_SETFL, O_NONBLOCK);
    EXPECT_NE(run.status, -1) << "the exit blocked on the full line";
    EXPECT_EQ(run.status, 0);
    if (run.status == 0) {
        std::printf("figure: exit with a rest on a full blocking line: %.1f ms (bound 100 ms)\n",
                    static_cast<double>(run.reaped_ns - reported(run.report, "exit_at")) / kMs);
    }
    // What the line carries after the head depends on when the pty moved
    // its bytes on; the head went first.
    const Bytes line = pty_.drain_master();
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(first_bytes(line, 3), first_bytes(frame_of(300, 200), 3));
}

// --- a real signal in the exit's wait for a line that takes nothing -----------------

struct StoppedLineCase {
    const char *name;
    bool blocking;     // the exit waits in poll; else it sleeps between tries
    bool flow_back;    // the handler lets the line go again
};

void PrintTo(const StoppedLineCase &c, std::ostream *os) { *os << c.name; }

class SignalInTheExitsWait : public LineFaults, public ::testing::WithParamInterface<StoppedLineCase> {};

int g_stopped_port = -1;
bool g_flow_back = false;

void on_usr1_in_the_wait(int) {
    if (g_flow_back) (void)tcflow(g_stopped_port, TCOON);
}

#if defined(SYS_poll)
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = -1;
#endif

// The line's output is stopped (as by the car's XOFF), so it takes nothing,
// and the process exits with a rest held. A real signal, with a handler
// that does not restart calls, meets the exit's wait as it begins: the poll
// for room, or the sleep between tries, returns EINTR. The wait goes on to
// its bound all the same: where the handler lets the line go, the rest goes
// at once, whole; where the line stays stopped, the waits still reach for
// the one deadline. Nothing goes twice.
TEST_P(SignalInTheExitsWait, GoesOnToItsBound) {
    const StoppedLineCase c = GetParam();
    const int port = fd;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const qel_test::SyscallAt at = c.blocking ? qel_test::SyscallAt{SYS_ppoll, kPollCall, -1, -1, false}
                                              : qel_test::SyscallAt{SYS_clock_nanosleep, -1, -1, -1, false};
    const auto set_up = [&]() -> int {
        close(report[0]);
        tear_and_hold(refuse_after_the_tear);
        qel_ip.write_fault = QEL_WRITE_PASS; // the line itself refuses from now on
        qel_ip.refusing = 0;
        if (tcflow(port, TCOOFF) != 0) return 1;
        if (c.blocking && fcntl(port, F_SETFL, 0) != 0) return 1;
        g_stopped_port = port;
        g_flow_back = c.flow_back;
        struct sigaction sa {};
        sa.sa_handler = on_usr1_in_the_wait; // no SA_RESTART
        sigaction(SIGUSR1, &sa, nullptr);
        qel_ip.event_fd = report[1];
        return 0;
    };
    const qel_test::SignalledRun run = qel_test::run_signalled_at(at, SIGUSR1, set_up, [] {
        std::exit(0);
        return 0;
    });
    close(report[1]);
    std::string events;
    char chunk[4096];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0) events.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    (void)tcflow(port, TCOON);
    fcntl(port, F_SETFL, O_NONBLOCK); // the child shared the open file
    if (run.stopped == qel_test::Stopped::CannotShow || run.status == 77) {
        GTEST_SKIP() << "needs ptrace with PTRACE_GET_SYSCALL_INFO, which this system lacks";
    }
    ASSERT_EQ(run.stopped, qel_test::Stopped::Signalled) << "the exit never waited";
    ASSERT_EQ(run.status, 0);
    if (c.blocking) {
        const std::vector<Event> polls = events_of(events, "poll");
        ASSERT_GE(polls.size(), 2u) << "the interrupted poll was not made again";
        const Event &first = polls.front();
        const Event &last = polls.back();
        if (!c.flow_back) {
            EXPECT_GE(last.second + last.first * kMs, first.second + (first.first - 1) * kMs)
                << "after the signal the exit waited for less than the rest of its bound";
        }
    } else {
        const std::vector<Event> sleeps = events_of(events, "sleep");
        ASSERT_GE(sleeps.size(), 2u) << "the interrupted sleep was not made again";
        EXPECT_EQ(sleeps[1].second, sleeps[0].second) << "the sleep after the signal ends elsewhere";
    }
    const Bytes want = c.flow_back ? frame_of(300, 200) : first_bytes(frame_of(300, 200), 3);
    EXPECT_EQ(pty_.drain_master(), want);
}

INSTANTIATE_TEST_SUITE_P(StoppedLine, SignalInTheExitsWait,
                         ::testing::Values(StoppedLineCase{"BlockingFlowBack", true, true},
                                           StoppedLineCase{"BlockingStaysStopped", true, false},
                                           StoppedLineCase{"NonBlockingFlowBack", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Three lines, each held by the application through a blocking descriptor
// of its own, each with a torn frame's rest held and then filled for real
// with nobody reading. The exit has one bound for all the rests: the first
// full line waits it out, the others get their one try after it, and the
// process ends. No line gets a rest, its own or another's, behind its
// filler: each carries its torn head, then whole filler frames.
TEST_F(LineFaults, ExitWithSeveralFullBlockingLinesEndsWithinOneBound) {
    const PtyPair lines[3];
    const ChildRun run = run_child(10, [&lines](int report) -> int {
        for (uint16_t i = 0; i < 3; ++i) {
            const int number = open(lines[i].slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (number < 0) return 1;
            fd = number; // the application's own descriptor for this car
            qel_ip.write_fd = number;
            qel_ip.write_calls = 0;
            tear_and_hold(refuse_after_the_tear);
            qel_ip.write_fault = QEL_WRITE_PASS;
            qel_ip.refusing = 0;
            fill_line(number);
            if (fcntl(number, F_SETFL, 0) != 0) return 1;
        }
        report_line(report, "exit_at", monotonic_ns());
        qel_ip.event_fd = report;
        std::exit(0);
    });
    ASSERT_EQ(run.status, 0) << "the exit did not end (-1) or failed";
    std::printf("figure: exit with rests on three full blocking lines: %.1f ms (one bound: 100 ms)\n",
                static_cast<double>(run.reaped_ns - reported(run.report, "exit_at")) / kMs);
    const std::vector<Event> polls = events_of(run.report, "poll");
    ASSERT_GE(polls.size(), 3u) << "a line got no try at exit";
    const long long deadline = polls.front().second + polls.front().first * kMs;
    for (const Event &e : polls) {
        if (e.first > 0) {
            EXPECT_LE(e.second + e.first * kMs, deadline + kMs) << "a wait past the one bound of the exit";
        }
    }
    const uint8_t filler[8] = {0x00, 0xAA, 0x5A, 0x5A, 0xA5, 0xA5, 0xFE, 0x55};
    for (const PtyPair &line : lines) {
        const Bytes got = line.drain_master();
        ASSERT_GT(got.size(), 3u);
        EXPECT_EQ(first_bytes(got, 3), first_bytes(frame_of(300, 200), 3));
        std::size_t off = 3;
        while (off < got.size() && got[off] == filler[(off - 3) % 8]) ++off;
        EXPECT_EQ(off, got.size()) << "after " << off << " bytes the line got something other than filler";
    }
}

// A slow line (a pipe, waited for as at 9600) that keeps refusing the rest
// costs the call its 1 ms budget and no more, on the interposed clock,
// however long the missing bytes would take; the rest stays held.
TEST(RestBudget, ASlowLineThatKeepsRefusingCostsOneMillisecond) {
    qel_interpose_reset();
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    ASSERT_EQ(fcntl(line[1], F_SETFL, O_NONBLOCK), 0);
    const int saved_fd = fd;
    fd = line[1];
    qel_ip.write_fd = line[1];
    qel_ip.write_fault = QEL_WRITE_TEAR_STALL;
    qel_ip.tear_at = 3;
    qel_ip.virtual_clock = 1;
    qel_ip.virtual_now_ns = 1000 * kMs;
    capture_console([&] { send_cmd(300, 200); });
    const long long spent = qel_ip.virtual_now_ns - 1000 * kMs + qel_ip.poll_timeout_total_ms * kMs;
    const int writes = qel_ip.write_calls;
    qel_interpose_reset();
    fd = saved_fd;
    close(line[0]);
    close(line[1]);
    EXPECT_GE(writes, 2) << "the rest was not tried again";
    EXPECT_LE(spent, 1 * kMs) << "waited " << spent << " ns";
    EXPECT_GT(spent, 0);
}

// --- unloading the library ----------------------------------------------------------

// This binary links the library, so it stays loaded; a copy of its file is
// a second library that dlclose really unloads, with its own held rests.
// Its calls to libc still reach the interposed ones, and it shares fd.
class UnloadedCopy : public LineFaults {
protected:
    void SetUp() override {
        LineFaults::SetUp();
#ifndef QEL_DRIVER_FILE
        GTEST_SKIP() << "the library is built static here: nothing to unload";
#else
        char dir[] = "/tmp/qel-unload-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        copy_ = dir_ + "/libqel_driver_copy.so";
        std::ifstream from(QEL_DRIVER_FILE, std::ios::binary);
        std::ofstream to(copy_, std::ios::binary);
        to << from.rdbuf();
        to.close();
        ASSERT_TRUE(from && to) << "could not copy " << QEL_DRIVER_FILE;
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        send_ = reinterpret_cast<uint8_t (*)(uint16_t, uint16_t)>(dlsym(handle_, "send_cmd"));
        ASSERT_NE(send_, nullptr);
        ASSERT_NE(reinterpret_cast<void *>(send_), reinterpret_cast<void *>(&send_cmd)) << "the copy was not loaded apart";
#endif
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
        if (!copy_.empty()) unlink(copy_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        LineFaults::TearDown();
    }
    std::string dir_, copy_;
    void *handle_ = nullptr;
    uint8_t (*send_)(uint16_t, uint16_t) = nullptr;
};

// The first write takes 3 bytes; later ones are refused while `refusing` is
// set, then one more is refused, and the rest pass.
long refused_once_more(int, int call, size_t) {
    static bool refused;
    if (call == 0) {
        refused = false;
        return 3;
    }
    if (qel_ip.refusing != 0) return QEL_REFUSE;
    if (!refused) {
        refused = true;
        return QEL_REFUSE;
    }
    return 1000;
}

// dlclose sends the rest, and the caller's errno is what it was, though a
// write on the way was refused.
TEST_F(UnloadedCopy, UnloadingSendsTheRestAndLeavesErrnoAlone) {
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = refused_once_more;
    qel_ip.refusing = 1;
    capture_console([&] { send_(300, 200); });
    qel_ip.refusing = 0;
    const int writes_before = qel_ip.write_calls;
    errno = EDOM;
    const int closed = dlclose(handle_);
    const int err = errno;
    handle_ = nullptr;
    qel_ip.virtual_clock = 0;
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(err, EDOM);
    EXPECT_EQ(qel_ip.write_calls, writes_before + 2) << "the unload did not try the rest again after the refusal";
    EXPECT_EQ(pty_.drain_master(), frame_of(300, 200));
}

// With every descriptor of the line closed, the unload opens the line's node
// again by its name to send the rest: first only a look at the node
// (O_PATH, which never opens the device: a UART's open may block or change
// its lines), then the device itself without blocking, as no terminal of
// this process's, and closed again.
TEST_F(UnloadedCopy, UnloadingOpensTheNodeAgainOnlyAfterALookAndLeaksNothing) {
    qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
    qel_ip.tear_at = 3;
    qel_ip.refusing = 1;
    capture_console([&] { send_(300, 200); });
    qel_ip.refusing = 0;
    const std::string node = pty_.slave_path();
    close(fd);
    fd = -1;
    qel_ip.record_opens = 1;
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    qel_ip.record_opens = 0;
    std::vector<int> on_node; // the indexes of the opens of the node
    for (int i = 0; i < qel_ip.open_calls && i < QEL_OPENS_KEPT; ++i) {
        if (node == qel_ip.opens[i].path) on_node.push_back(i);
    }
    ASSERT_EQ(on_node.size(), 2U) << "opens of " << node << " at the unload";
    const auto &look = qel_ip.opens[on_node[0]];
    const auto &device = qel_ip.opens[on_node[1]];
    EXPECT_EQ(look.flags & ~O_LARGEFILE, O_PATH | O_CLOEXEC) << "the node was not only looked at first";
    EXPECT_EQ(device.flags & ~O_LARGEFILE, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    for (const int i : on_node) {
        EXPECT_GE(qel_ip.opens[i].result, 0);
        errno = 0;
        EXPECT_EQ(fcntl(qel_ip.opens[i].result, F_GETFD), -1) << "open " << i << " was left open";
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(pty_.drain_master(), frame_of(300, 200));
}

// Once a copy of the library that held or sent a rest is unloaded, none of
// its descriptors is left open (the count is what it was before its first
// frame), and the application's own port, the descriptor it gave the
// library, is still open on its line and still carries frames. The rest
// went in the call, went at the unload through the port, or went at the
// unload through the node opened again while the application kept the line
// only under a descriptor the library never saw.
enum class CopysRest { SentInTheCall, HeldTillTheUnload, HeldWhileOnlyAnUnknownDupIsOpen };

struct UnloadCase {
    const char *name;
    CopysRest rest;
};

class UnloadedCopyDescriptors : public UnloadedCopy, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadedCopyDescriptors, NoneOfTheLibrarysIsLeftAndTheApplicationsPortStillWorks) {
    const CopysRest rest = GetParam().rest;
    const int before = qel_test::open_descriptor_count();
    qel_ip.write_fault = rest == CopysRest::SentInTheCall ? QEL_WRITE_TEAR : QEL_WRITE_TEAR_HOLD;
    qel_ip.tear_at = 3;
    qel_ip.refusing = 1;
    capture_console([&] { send_(300, 200); });
    qel_ip.refusing = 0;
    int port = fd;
    if (rest == CopysRest::HeldWhileOnlyAnUnknownDupIsOpen) {
        port = dup(fd);
        ASSERT_GE(port, 0);
        close(fd);
        fd = -1;
    }
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(qel_test::open_descriptor_count(), before) << "descriptors open after the unload";
    EXPECT_NE(fcntl(port, F_GETFD), -1) << "the application's port was closed";
    EXPECT_TRUE(qel_test::names_file(port, pty_.slave_path()));
    fd = port;
    qel_interpose_reset();
    send(5, 6);
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(5, 6)}));
}

INSTANTIATE_TEST_SUITE_P(
    Rests, UnloadedCopyDescriptors,
    ::testing::Values(UnloadCase{"SentInTheCall", CopysRest::SentInTheCall},
                      UnloadCase{"HeldTillTheUnload", CopysRest::HeldTillTheUnload},
                      UnloadCase{"HeldWhileOnlyAnUnknownDupIsOpen", CopysRest::HeldWhileOnlyAnUnknownDupIsOpen}),
    [](const auto &info) { return std::string(info.param.name); });

// How many mappings this process has: all of them, and the shared ones
// (the held rests' page is the library's only shared mapping).
struct Mappings {
    int all = 0;
    int shared = 0;
};
Mappings mapping_count() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    Mappings n;
    while (std::getline(maps, line)) {
        ++n.all;
        const std::size_t perms = line.find(' ');
        if (perms != std::string::npos && perms + 4 < line.size() && line[perms + 4] == 's') ++n.shared;
    }
    return n;
}

// A load that can have no shared page for the held rests leaves the
// caller's errno as it was, and the library keeps a table of the process's
// own: a torn frame's rest still goes ahead of the next frame, and the
// unload sends what is left.
TEST_F(UnloadedCopy, ALoadWithoutASharedPageKeepsErrnoAndItsOwnTable) {
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    const Mappings before = mapping_count();
    qel_ip.fail_shared_anonymous = 1;
    errno = EDOM;
    handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    const int err = errno;
    ASSERT_NE(handle_, nullptr) << dlerror();
    ASSERT_EQ(qel_ip.failed_maps, 1) << "the load asked for no shared page";
    EXPECT_EQ(err, EDOM);
    EXPECT_EQ(mapping_count().shared, before.shared);
    send_ = reinterpret_cast<uint8_t (*)(uint16_t, uint16_t)>(dlsym(handle_, "send_cmd"));
    ASSERT_NE(send_, nullptr);
    qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
    qel_ip.tear_at = 3;
    qel_ip.refusing = 1;
    capture_console([&] { send_(300, 200); });
    qel_ip.refusing = 0;
    EXPECT_EQ(pty_.read_master(3), first_bytes(frame_of(300, 200), 3));
    capture_console([&] { send_(5, 6); });
    const Bytes torn = frame_of(300, 200);
    EXPECT_EQ(pty_.drain_master(), joined({Bytes(torn.begin() + 3, torn.end()), frame_of(5, 6)}));
}

// Each load maps a page for the held rests and each unload must unmap it:
// after a few thousand cycles the process has as many shared mappings as
// after the first few (an unmapped page per load would stop dlopen at about
// 65,500 of them). The count of all mappings may move by a few where a
// sanitizer's allocator maps memory of its own, never by one a cycle.
TEST_F(UnloadedCopy, LoadsAndUnloadsLeaveNoMappingBehind) {
    ASSERT_EQ(dlclose(handle_), 0);
    handle_ = nullptr;
    const auto cycle = [&] {
        void *h = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return false;
        return dlsym(h, "send_cmd") != nullptr && dlclose(h) == 0;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle()) << dlerror();
    const Mappings settled = mapping_count();
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(cycle()) << "cycle " << i << ": " << dlerror();
    const Mappings after = mapping_count();
    EXPECT_EQ(after.shared, settled.shared) << "shared mappings after 3000 more loads and unloads";
    EXPECT_LT(after.all - settled.all, 100) << "mappings after 3000 more loads and unloads: " << after.all
                                            << ", from " << settled.all;
}

// --- the fast path back once no rest is held -------------------------------------

// A system call as a tracer sees it at its entry.
struct Call {
    long nr;
    unsigned long long arg0;
};

// The calls a frame's way through the library may make, by name.
std::string name_of(long nr) {
    if (nr == SYS_write) return "write";
    if (nr == SYS_fstatfs) return "fstatfs";
    if (nr == SYS_ioctl) return "ioctl";
    if (nr == SYS_fcntl) return "fcntl";
#ifdef SYS_statx
    if (nr == SYS_statx) return "statx";
#endif
    return "call " + std::to_string(nr);
}

std::string describe(const std::vector<Call> &calls) {
    std::string out;
    for (const Call &c : calls) out += name_of(c.nr) + "(" + std::to_string(static_cast<long long>(c.arg0)) + ") ";
    return out.empty() ? "none" : out;
}

// Forks a child that stops for this process to trace its system calls, and
// then runs body and _exits; -1 where the system allows no ptrace (as under
// qemu-user).
pid_t traced_child(const std::function<void()> &body) {
    bool no_ptrace = false;
    return qel_test::start_traced(body, no_ptrace);
}

enum class Entry { Found, Ended, Unknown };

// Lets a traced child run to its next system call's entry, and tells it.
Entry next_entry(pid_t child, Call &call) {
    qel_test::SyscallSeen seen{};
    int ended = 0;
    switch (qel_test::run_to_syscall(child, {-1, -1, -1, -1, false}, 1, &seen, ended)) {
    case qel_test::Stopped::AtCall:
        call = Call{seen.number, static_cast<unsigned long long>(seen.args[0])};
        return Entry::Found;
    case qel_test::Stopped::CannotShow:
        return Entry::Unknown; // a kernel before 5.3
    default:
        return Entry::Ended;
    }
}

void end_traced(pid_t child) {
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
}

// The system calls that the frame (a, b) sent by send makes in a child of this process,
// which shares its table of rests: the calls between two getppid calls
// around send_cmd, those on stdout (the trace's) left out. False where the
// kernel shows none.
bool calls_of_a_frame(uint8_t (*send)(uint16_t, uint16_t), uint16_t a, uint16_t b, std::vector<Call> &calls) {
    const pid_t child = traced_child([&] {
        (void)getppid();
        send(a, b);
        (void)getppid();
    });
    if (child < 0) return false;
    Call call{};
    int marks = 0;
    Entry e;
    while (marks < 2 && (e = next_entry(child, call)) == Entry::Found) {
        if (call.nr == SYS_getppid) {
            ++marks;
        } else if (marks == 1 && call.arg0 != STDOUT_FILENO) {
            calls.push_back(call);
        }
    }
    end_traced(child);
    return marks == 2;
}

bool is_readlink(long nr) {
#ifdef SYS_readlink
    if (nr == SYS_readlink) return true;
#endif
    return nr == SYS_readlinkat;
}

// Once the last rest has gone, or was lost with the process that was
// filling its slot, the table counts nothing held and a frame is one write
// again: no look at the line first. The rest goes with the next frame or on
// the retry within the call; or a child is killed as it records its rest's
// node (holding a fresh slot's claim), and the next frame here takes that
// claim over. Or two lines hold a rest each, the second one's tear having
// found the first one's slot taken, and both go with their next frames.
// Sent through a copy of the library loaded for the case, whose table no
// other case has touched.
enum class RestEnds { WithTheNextFrame, OnTheRetry, WithItsFillerKilled, TwoLinesEachWithItsNextFrame };

struct FastPathCase {
    const char *name;
    RestEnds how;
    std::vector<Bytes> line;
};

class FastPathBack : public UnloadedCopy, public ::testing::WithParamInterface<FastPathCase> {};

TEST_P(FastPathBack, AFrameIsOneWriteOnceNoRestIsHeld) {
    const FastPathCase &c = GetParam();
    const int port = fd;
    uint8_t (*const copys_send)(uint16_t, uint16_t) = send_;
    qel_ip.write_fd = port;
    qel_ip.tear_at = 3;
    switch (c.how) {
    case RestEnds::WithTheNextFrame:
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.refusing = 1;
        capture_console([&] { send_(1, 1); });
        qel_ip.refusing = 0;
        capture_console([&] { send_(2, 2); });
        break;
    case RestEnds::OnTheRetry:
        qel_ip.write_fault = QEL_WRITE_TEAR;
        capture_console([&] { send_(1, 1); });
        break;
    case RestEnds::WithItsFillerKilled: {
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.refusing = 1;
        const pid_t filler = traced_child([copys_send] { copys_send(1, 1); });
        qel_interpose_reset();
        if (filler < 0) GTEST_SKIP() << "needs ptrace, which this system (qemu-user?) lacks";
        Call call{};
        Entry e;
        while ((e = next_entry(filler, call)) == Entry::Found && !is_readlink(call.nr)) {
        }
        end_traced(filler);
        if (e == Entry::Unknown) GTEST_SKIP() << "needs PTRACE_GET_SYSCALL_INFO (Linux 5.3)";
        ASSERT_EQ(e, Entry::Found) << "the filler never recorded its rest's node";
        capture_console([&] { send_(2, 2); }); // takes the dead filler's claim over
        break;
    }
    case RestEnds::TwoLinesEachWithItsNextFrame: {
        const PtyPair other;
        const int other_port = open(other.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other_port, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(other_port, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(other_port, TCSANOW, &raw), 0);
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.refusing = 1;
        capture_console([&] { send_(1, 1); });
        qel_interpose_reset();
        qel_ip.write_fd = other_port;
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.tear_at = 3;
        qel_ip.refusing = 1;
        fd = other_port;
        capture_console([&] { send_(4, 4); }); // the first slot is taken: the next one
        qel_interpose_reset();
        capture_console([&] { send_(5, 5); });
        fd = port;
        capture_console([&] { send_(2, 2); });
        close(other_port);
        EXPECT_EQ(other.drain_master(), joined({frame_of(4, 4), frame_of(5, 5)}));
        break;
    }
    }
    qel_interpose_reset();
    std::vector<Call> calls;
    if (!calls_of_a_frame(send_, 3, 3, calls)) GTEST_SKIP() << "needs ptrace with PTRACE_GET_SYSCALL_INFO (Linux 5.3)";
    ASSERT_EQ(calls.size(), 1U) << "the frame's system calls: " << describe(calls) << "; wanted write(" << port << ") alone";
    EXPECT_EQ(calls[0].nr, SYS_write) << describe(calls);
    EXPECT_EQ(calls[0].arg0, static_cast<unsigned long long>(port)) << describe(calls);
    EXPECT_EQ(pty_.drain_master(), joined(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Rests, FastPathBack,
    ::testing::Values(
        FastPathCase{"SentWithTheNextFrame", RestEnds::WithTheNextFrame, {frame_of(1, 1), frame_of(2, 2), frame_of(3, 3)}},
        FastPathCase{"SentOnTheRetry", RestEnds::OnTheRetry, {frame_of(1, 1), frame_of(3, 3)}},
        FastPathCase{"LostWithItsFillerKilled",
                     RestEnds::WithItsFillerKilled,
                     {first_bytes(frame_of(1, 1), 3), frame_of(2, 2), frame_of(3, 3)}},
        FastPathCase{"TwoLinesEachWithItsNextFrame",
                     RestEnds::TwoLinesEachWithItsNextFrame,
                     {frame_of(1, 1), frame_of(2, 2), frame_of(3, 3)}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
