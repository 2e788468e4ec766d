// SPDX-License-Identifier: MIT
// send_cmd, check_uint and print_send_buff: the bytes on the wire, the trace
// on the console, and frames that stay whole when the line misbehaves.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/devpts.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"
#include "support/started_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qel_test::Bytes;
using qel_test::capture_console;
using qel_test::Console;
using qel_test::exit_status_within;
using qel_test::first_bytes;
using qel_test::frame_of;
using qel_test::joined;
using qel_test::fill_line;
using qel_test::PtyPair;
using qel_test::trace_of;

class CommandFrame : public qel_test::StartedPort {
protected:
    uint8_t send(uint16_t a, uint16_t b) {
        uint8_t check = 0;
        console_ = capture_console([&] { check = send_cmd(a, b); });
        return check;
    }
};

// --- the frame ------------------------------------------------------------------

struct EdgeFrame {
    uint16_t a, b;
    Bytes wire;
    uint8_t check;
};

void PrintTo(const EdgeFrame &f, std::ostream *os) { *os << "(" << f.a << ", " << f.b << ")"; }

class EdgeFrames : public CommandFrame, public ::testing::WithParamInterface<EdgeFrame> {};

TEST_P(EdgeFrames, GoOutInOneWriteWithTraceAndCheckByte) {
    const EdgeFrame f = GetParam();
    EXPECT_EQ(send(f.a, f.b), f.check);
    EXPECT_EQ(pty_.read_master(8), f.wire);
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(console_.out, trace_of(f.wire));
    EXPECT_EQ(console_.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, EdgeFrames,
    ::testing::Values(EdgeFrame{300, 200, {0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55}, 245},
                      EdgeFrame{0, 0, {0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55}, 0},
                      EdgeFrame{65535, 65535, {0x00, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x55}, 252},
                      EdgeFrame{255, 1, {0x00, 0xAA, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x55}, 0},
                      EdgeFrame{0x1234, 0xABCD, {0x00, 0xAA, 0x34, 0x12, 0xCD, 0xAB, 0xBE, 0x55}, 0xBE}));

TEST_F(CommandFrame, ExampleTraceIsByteForByte) {
    send(300, 200);
    EXPECT_EQ(console_.out,
              "the send buff is:\n"
              "00 aa 2c 01 c8 00 f5 55 \n"
              "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
}

TEST_F(CommandFrame, RandomPairsMatchTheWireFormatInOrder) {
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<int> value(0, 65535);
    Bytes want, got;
    int mismatched_checks = 0;
    const Console console = capture_console([&] {
        for (int i = 0; i < 3000; ++i) {
            const auto a = static_cast<uint16_t>(value(rng));
            const auto b = static_cast<uint16_t>(value(rng));
            const Bytes frame = frame_of(a, b);
            want.insert(want.end(), frame.begin(), frame.end());
            mismatched_checks += send_cmd(a, b) != frame[6];
            if (i % 256 == 255) { // keep the pty's buffer from filling
                const Bytes part = pty_.read_master(want.size() - got.size());
                got.insert(got.end(), part.begin(), part.end());
            }
        }
    });
    const Bytes rest = pty_.read_master(want.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(mismatched_checks, 0);
    EXPECT_EQ(qel_ip.write_calls, 3000);
    EXPECT_TRUE(got == want) << "wire differs from the independently built frames";
    EXPECT_EQ(console.out.size(), 3000 * trace_of(frame_of(0, 0)).size());
}

TEST(CheckUint, IsLowPlusHighModulo256ForEveryValue) {
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        ASSERT_EQ(check_uint(static_cast<uint16_t>(v)), (v % 256 + v / 256) % 256) << v;
    }
    EXPECT_EQ(check_uint(300), 45);
    EXPECT_EQ(check_uint(0xFFFF), 254);
}

TEST_F(CommandFrame, PrintSendBuffTracesAnyBytesAndWritesNothing) {
    send_buff junk;
    const Bytes bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    for (std::size_t i = 0; i < 8; ++i) junk.bytes[i] = bytes[i];
    const Console console = capture_console([&] { print_send_buff(junk); });
    EXPECT_EQ(console.out, trace_of(bytes));
    EXPECT_EQ(qel_ip.write_calls, 0);
    EXPECT_TRUE(pty_.drain_master(50).empty());
}

TEST_F(CommandFrame, ReservedObjectsStayZero) {
    capture_console([] {
        for (int i = 0; i < 100; ++i) send_cmd(static_cast<uint16_t>(i * 611), 0xFFFF);
    });
    pty_.drain_master(20);
    EXPECT_EQ(ptr, 0u);
    EXPECT_EQ(pl, 0u);
    EXPECT_EQ(ps0, 0u);
    EXPECT_EQ(ps1, 0u);
}

// --- frames stay whole ---------------------------------------------------------

class TornWrite : public CommandFrame, public ::testing::WithParamInterface<std::size_t> {};

// A rest that finds room within the short wait goes in the same call.
TEST_P(TornWrite, RestOfTheFrameFollowsInTheSameCall) {
    qel_ip.write_fault = QEL_WRITE_TEAR;
    qel_ip.tear_at = GetParam();
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(qel_ip.write_calls, 2);
    // It waited the line's time for the missing bytes, not for POLLOUT,
    // which a tty reports only once its queue is nearly empty.
    EXPECT_EQ(qel_ip.poll_calls, 0);
    EXPECT_EQ(qel_ip.sleep_calls, 1);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));

    // Nothing was held back: the next frame is one write again.
    send(1, 2);
    EXPECT_EQ(pty_.read_master(8), frame_of(1, 2));
    EXPECT_EQ(qel_ip.write_calls, 3);
}

INSTANTIATE_TEST_SUITE_P(AtEveryByte, TornWrite, ::testing::Range<std::size_t>(1, 8));

// The port takes 3 bytes of a frame, then has no room for a while.
class HeldRest : public CommandFrame {
protected:
    void SetUp() override {
        CommandFrame::SetUp();
        qel_ip.write_fault = QEL_WRITE_TEAR_HOLD;
        qel_ip.tear_at = 3;
        qel_ip.refusing = 1;
    }
    // Time the call, and what it slept, in microseconds.
    long timed_send(uint16_t a, uint16_t b) {
        const long long slept_before = qel_ip.sleep_total_ns;
        const auto start = std::chrono::steady_clock::now();
        send(a, b);
        const auto took = std::chrono::steady_clock::now() - start;
        slept_us_ = static_cast<long>((qel_ip.sleep_total_ns - slept_before) / 1000);
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    long slept_us_ = 0;
};

TEST_F(HeldRest, GoesFirstInTheNextCallBeforeItsFrame) {
    const long first_us = timed_send(300, 200);
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));
    // A short wait for room, then the call returns with the rest held.
    EXPECT_LE(slept_us_, 3000);
    EXPECT_LT(first_us, 1000000); // bounded, not a speed check
    const Bytes head = pty_.read_master(8, 200);
    EXPECT_EQ(head, first_bytes(frame_of(300, 200), 3));

    qel_ip.refusing = 0;
    const int writes_before = qel_ip.write_calls;
    timed_send(1, 2);
    EXPECT_EQ(slept_us_, 0);
    EXPECT_EQ(qel_ip.write_calls, writes_before + 1); // rest and frame in one write
    EXPECT_EQ(console_.out, trace_of(frame_of(1, 2)));
    const Bytes rest = pty_.read_master(13);
    EXPECT_EQ(joined({head, rest}), joined({frame_of(300, 200), frame_of(1, 2)}));

    send(3, 4); // in step again: one plain frame
    EXPECT_EQ(pty_.read_master(8), frame_of(3, 4));
}

TEST_F(HeldRest, StillNoRoomDropsTheNextFrameWholeAndKeepsTheRest) {
    send(300, 200);
    EXPECT_EQ(send(7, 9), frame_of(7, 9)[6]);
    EXPECT_EQ(console_.out, trace_of(frame_of(7, 9)));
    qel_ip.refusing = 0;
    send(1, 2);
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(1, 2)}));
}

// How an application may come back to a line after a frame to it tore.
enum class Return { RestartOnThePath, FailedRestartThenRestart, FdParkedAtMinusOne, ItsOwnDuplicate, AfterAnotherLine };

void PrintTo(Return r, std::ostream *os) { *os << static_cast<int>(r); }

class HeldRestReturn : public HeldRest, public ::testing::WithParamInterface<Return> {};

// The rest belongs to the line: whatever descriptor reaches it next sends
// the rest first, so the controller never reads half a frame glued to the
// next one as a command nobody sent.
TEST_P(HeldRestReturn, GoesFirstOnTheLineWhicheverDescriptorReachesIt) {
    send(300, 200);
    qel_ip.refusing = 0;
    const int port = fd;
    PtyPair other;
    int own = -1;
    switch (GetParam()) {
    case Return::RestartOnThePath:
        ASSERT_EQ(capture_console([&] { qel_racecar_init(115200, pty_.slave_path()); }).err, "");
        ASSERT_NE(fd, port);
        break;
    case Return::FailedRestartThenRestart:
        ASSERT_EQ(capture_console([] { qel_racecar_init(115200, ""); }).out, "can't not open the Serial port! \n");
        ASSERT_EQ(capture_console([&] { qel_racecar_init(115200, pty_.slave_path()); }).err, "");
        break;
    case Return::FdParkedAtMinusOne:
        fd = -1;
        send(9, 9);
        fd = port;
        break;
    case Return::ItsOwnDuplicate:
        own = dup(port);
        ASSERT_GT(own, 2);
        fd = own;
        break;
    case Return::AfterAnotherLine:
        own = open(other.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GT(own, 2);
        fd = own;
        send(5, 6);
        EXPECT_EQ(other.read_master(8), frame_of(5, 6)) << "another line got a rest that was not its own";
        fd = port;
        break;
    }
    qel_ip.write_fd = fd;
    send(1365, 1500);
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(1365, 1500)}));
    if (own >= 0) close(own);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldRestReturn,
                         ::testing::Values(Return::RestartOnThePath, Return::FailedRestartThenRestart,
                                           Return::FdParkedAtMinusOne, Return::ItsOwnDuplicate,
                                           Return::AfterAnotherLine));

TEST_F(HeldRest, TwoTornLinesKeepEachTheirOwnRest) {
    const int a = fd;
    PtyPair other;
    const int b = open(other.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GT(b, 2);
    send(300, 200); // torn on a
    qel_ip.write_fd = b;
    qel_ip.write_calls = 0;
    fd = b;
    send(7, 8); // torn on b
    qel_ip.refusing = 0;
    fd = a;
    send(1, 2);
    fd = b;
    send(3, 4);
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(1, 2)}));
    EXPECT_EQ(other.drain_master(), joined({frame_of(7, 8), frame_of(3, 4)}));
    fd = a;
    close(b);
}

// The first write to each line tears after 3 bytes; later ones are refused
// while `refusing` is set.
long tear_each_line_once(int fildes, int, size_t n) {
    static bool torn[1024];
    if (fildes < 1024 && !torn[fildes]) {
        torn[fildes] = true;
        return 3;
    }
    return qel_ip.refusing != 0 ? QEL_REFUSE : static_cast<long>(n);
}

// Eight lines' rests are held at once. A ninth line reuses the slot of a
// line nobody can reach any more; with all eight alive, its call waits for
// its own line instead, and loses the rest only if that never takes it.
TEST_F(HeldRest, MoreTornLinesThanTheTableHolds) {
    std::vector<std::unique_ptr<PtyPair>> lines;
    std::vector<int> ports;
    for (int i = 0; i < 10; ++i) {
        lines.push_back(std::make_unique<PtyPair>());
        const int port = open(lines.back()->slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GT(port, 2);
        ASSERT_EQ(capture_console([&] { set_opt(port, 115200, 8, 'N', 1); }).out, "set done!\n");
        ports.push_back(port);
    }
    qel_ip.virtual_clock = 1;
    qel_ip.write_any_fd = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = tear_each_line_once;
    for (int i = 0; i < 8; ++i) {
        fd = ports[i];
        send(static_cast<uint16_t>(i), 1); // torn, and held
    }
    // Line 0 goes away: its slot is free for line 8.
    close(ports[0]);
    lines[0].reset();
    fd = ports[8];
    send(8, 1);
    // All eight slots hold live lines now: line 9 waits, then loses its rest.
    const long long slept_before = qel_ip.sleep_total_ns;
    fd = ports[9];
    send(9, 1);
    const long long waited = qel_ip.sleep_total_ns - slept_before;
    qel_ip.refusing = 0;
    for (int i = 1; i < 10; ++i) {
        fd = ports[i];
        send(static_cast<uint16_t>(100 + i), 2);
    }
    qel_ip.virtual_clock = 0;
    EXPECT_GE(waited, 99000000LL) << "the ninth live line did not get its last-chance wait";
    EXPECT_LE(waited, 101000000LL);
    for (int i = 1; i < 9; ++i) {
        EXPECT_EQ(lines[i]->drain_master(20), joined({frame_of(static_cast<uint16_t>(i), 1),
                                                      frame_of(static_cast<uint16_t>(100 + i), 2)}))
            << "line " << i;
    }
    EXPECT_EQ(lines[9]->drain_master(20), joined({first_bytes(frame_of(9, 1), 3), frame_of(109, 2)}));
    fd = ports[1];
    for (int i = 1; i < 10; ++i) close(ports[i]);
}

long fail_after_the_tear(int, int call, size_t) {
    if (call == 0) return 3;
    return qel_ip.refusing != 0 ? QEL_REFUSE : QEL_FAIL;
}

// Nothing after the tear passes until the line is healthy again, so only
// another process can add a frame to this line: one that still holds the
// path of an earlier pty with the same number (a tool's link to a simulator
// that has gone, a reconnect loop), which a busy machine hands out again
// at once. So the case runs in a child, on a devpts instance of its own
// that no other process can reach (on the system's where the system allows
// none), and its retries run on the test's clock.
TEST_F(HeldRest, AWriteThatFailsDropsTheRestOfThatLine) {
    const Bytes want = joined({first_bytes(frame_of(300, 200), 3), frame_of(1, 2)});
    const int status = exit_status_within(20, [&] {
        std::string why;
        std::unique_ptr<qel_test::DevptsInstance> own;
        if (qel_test::enter_own_mounts(why)) own = std::make_unique<qel_test::DevptsInstance>();
        qel_test::Pty line;
        if (own && own->mounted()) line = own->open_pty();
        std::unique_ptr<PtyPair> shared;
        if (line.master < 0) {
            shared = std::make_unique<PtyPair>();
            line.master = shared->master();
            line.slave = shared->slave_path();
        }
        qel_interpose_reset();
        if (capture_console([&] { qel_racecar_init(115200, line.slave.c_str()); }).err != "") return 3;
        qel_ip.write_fd = fd;
        qel_ip.virtual_clock = 1;
        qel_ip.write_fault = QEL_WRITE_LIMIT;
        qel_ip.write_limit = fail_after_the_tear;
        qel_ip.refusing = 1;
        capture_console([] { send_cmd(300, 200); });
        qel_ip.refusing = 0; // the line fails: EIO, not a full queue
        capture_console([] { send_cmd(7, 9); });
        qel_ip.write_fault = QEL_WRITE_PASS;
        capture_console([] { send_cmd(1, 2); });
        qel_ip.virtual_clock = 0;
        return qel_test::drain(line.master) == want ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "3: start-up; 4: the line carried more or less than the head and the next frame";
}

// POLLERR alone marks a line that hung up: the re-open releases it, and
// its rest, which can never go, with it.
TEST_F(HeldRest, AHungUpLineIsReleasedWithItsRest) {
    send(300, 200);
    const int port = fd;
    const int keep = dup(port); // to look at the line afterwards
    qel_ip.poll_fd = port;
    qel_ip.poll_revents = POLLERR;
    PtyPair other;
    ASSERT_EQ(capture_console([&] { qel_racecar_init(115200, other.slave_path()); }).err, "");
    EXPECT_EQ(fcntl(port, F_GETFD), -1) << "the hung-up port was not released";
    qel_ip.poll_revents = 0;
    qel_ip.refusing = 0;
    fd = keep;
    qel_ip.write_fd = keep;
    send(1, 2);
    EXPECT_EQ(pty_.drain_master(), joined({first_bytes(frame_of(300, 200), 3), frame_of(1, 2)}));
    close(keep);
}

TEST_F(HeldRest, BlockingPortGetsNoRetryInTheCall) {
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    send(300, 200);
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(qel_ip.sleep_calls, 0);
    qel_ip.refusing = 0;
    send(1, 2);
    EXPECT_EQ(pty_.read_master(16), joined({frame_of(300, 200), frame_of(1, 2)}));
}

// --- the wait for a torn frame's rest, on a clock the test controls ------------

struct LineTime {
    int rate;
    std::size_t tear_at;
    long long first_sleep_ns; // the line time of the missing bytes at 12 bits a byte
};

void PrintTo(const LineTime &t, std::ostream *os) { *os << t.rate << " bit/s, torn after " << t.tear_at; }

class RestWait : public CommandFrame, public ::testing::WithParamInterface<LineTime> {};

TEST_P(RestWait, FirstSleepIsTheLineTimeOfTheMissingBytes) {
    const LineTime t = GetParam();
    ASSERT_EQ(capture_console([&] { set_opt(fd, t.rate, 8, 'N', 1); }).out, "set done!\n");
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_TEAR;
    qel_ip.tear_at = t.tear_at;
    send(300, 200);
    qel_ip.virtual_clock = 0;
    EXPECT_NEAR(static_cast<double>(qel_ip.sleep_first_ns), static_cast<double>(t.first_sleep_ns),
                0.1 * static_cast<double>(t.first_sleep_ns));
    EXPECT_EQ(qel_ip.write_calls, 2);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestWait,
    ::testing::Values(LineTime{115200, 1, 7LL * 12 * 1000000000 / 115200},  // 729 us
                      LineTime{115200, 7, 1LL * 12 * 1000000000 / 115200},  // 104 us
                      LineTime{2400, 6, 1000000},                            // 10 ms, capped at the budget
                      LineTime{460800, 7, 100000}));                         // 26 us, raised to one FIFO turn

// However long the first wait took (the process may be held up), the rest
// is tried once after it.
TEST_F(CommandFrame, RestIsTriedOnceAfterTheWaitEvenWhenTheBudgetIsSpent) {
    qel_ip.virtual_clock = 1;
    qel_ip.sleep_overshoot_ns = 5000000;
    qel_ip.write_fault = QEL_WRITE_TEAR;
    qel_ip.tear_at = 3;
    send(300, 200);
    qel_ip.virtual_clock = 0;
    EXPECT_EQ(qel_ip.write_calls, 2);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
    qel_ip.write_fault = QEL_WRITE_PASS;
    qel_ip.write_calls = 0;
    send(1, 2); // nothing was held
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(pty_.read_master(8), frame_of(1, 2));
}

TEST_F(CommandFrame, ShortWaitHasOneOverallBoundOnALineThatRefusesEveryWrite) {
    qel_ip.write_fault = QEL_WRITE_TEAR_STALL;
    qel_ip.tear_at = 3;
    const int status = exit_status_within(5, [&] {
        qel_ip.virtual_clock = 1;
        const Console c = capture_console([] { send_cmd(300, 200); });
        qel_ip.virtual_clock = 0;
        if (c.out != trace_of(frame_of(300, 200))) return 1;
        // All tries share one budget of 1 ms...
        if (qel_ip.sleep_total_ns > 1000000) return 2;
        // ...each after a sleep, so no busy loop, and at least one retry.
        if (qel_ip.write_calls > qel_ip.sleep_calls + 1 || qel_ip.write_calls < 2) return 3;
        return 0;
    });
    EXPECT_NE(status, -1) << "send_cmd kept waiting on a line that refuses every write";
    EXPECT_EQ(status, 0) << "1: trace, 2: more than the budget slept, 3: tries and sleeps out of step";
}

// --- write faults: the line carries whole frames and nothing else ---------------

// Splits what a line carried into frames; true when every one of them is
// whole and was sent to that line, in the order sent.
::testing::AssertionResult whole_frames_in_order(const Bytes &line, const std::vector<Bytes> &sent) {
    if (line.size() % 8 != 0) return ::testing::AssertionFailure() << line.size() << " bytes: a torn frame";
    std::size_t next = 0;
    for (std::size_t at = 0; at < line.size(); at += 8) {
        const Bytes got(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at) + 8);
        while (next < sent.size() && sent[next] != got) ++next;
        if (next == sent.size()) {
            return ::testing::AssertionFailure() << "frame at byte " << at << " was never sent, or out of order";
        }
        ++next;
    }
    return ::testing::AssertionSuccess();
}

struct WriteFault {
    const char *name;
    qel_write_limit_fn limit;
};

void PrintTo(const WriteFault &f, std::ostream *os) { *os << f.name; }

// Writes longer than a frame are refused, while the first write of each
// call may be torn: the frame must never go ahead of its line's rest.
long long_writes_refused(int, int call, size_t n) {
    if (n > 8) return QEL_REFUSE;
    return call % 5 == 0 ? 3 : static_cast<long>(n);
}
// Every write that carries a rest and a frame is taken only in part.
long rest_and_frame_in_part(int, int call, size_t n) {
    if (n > 8) return static_cast<long>(n) - 3;
    return call % 4 == 0 ? 5 : static_cast<long>(n);
}
// Each retry takes a single byte.
long retries_in_part(int, int call, size_t n) {
    if (call % 6 == 0) return 2;
    return n < 8 ? 1 : static_cast<long>(n);
}
// Any write takes any part, or nothing.
long random_parts(int, int, size_t n) {
    static std::mt19937 rng(14);
    const long pick = std::uniform_int_distribution<long>(-1, static_cast<long>(n) + 4)(rng);
    return pick > static_cast<long>(n) ? static_cast<long>(n) : pick;
}

class WriteFaults : public CommandFrame, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaults, OneLineCarriesOnlyWholeFrames) {
    qel_ip.virtual_clock = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = GetParam().limit;
    std::vector<Bytes> sent;
    Bytes line;
    for (int i = 0; i < 600; ++i) {
        const auto a = static_cast<uint16_t>(i + 1);
        sent.push_back(frame_of(a, 7));
        send(a, 7);
        if (i % 50 == 49) {
            const Bytes part = pty_.drain_master(5);
            line.insert(line.end(), part.begin(), part.end());
        }
    }
    qel_ip.write_fault = QEL_WRITE_PASS;
    sent.push_back(frame_of(9999, 9999));
    send(9999, 9999);
    qel_ip.virtual_clock = 0;
    const Bytes part = pty_.drain_master();
    line.insert(line.end(), part.begin(), part.end());
    EXPECT_TRUE(whole_frames_in_order(line, sent));
    ASSERT_GE(line.size(), 8u);
    EXPECT_EQ(Bytes(line.end() - 8, line.end()), frame_of(9999, 9999));
}

TEST_P(WriteFaults, TwoLinesInTurnCarryOnlyTheirOwnWholeFrames) {
    PtyPair other;
    const int a = fd;
    const int b = open(other.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GT(b, 2);
    ASSERT_EQ(capture_console([&] { set_opt(b, 115200, 8, 'N', 1); }).out, "set done!\n");
    qel_ip.virtual_clock = 1;
    qel_ip.write_any_fd = 1;
    qel_ip.write_fault = QEL_WRITE_LIMIT;
    qel_ip.write_limit = GetParam().limit;
    std::vector<Bytes> sent_a, sent_b;
    Bytes line_a, line_b;
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
        const bool to_a = (rng() & 1U) != 0;
        fd = to_a ? a : b;
        const auto value = static_cast<uint16_t>(i + 1);
        (to_a ? sent_a : sent_b).push_back(frame_of(value, to_a ? 1 : 2));
        send(value, to_a ? 1 : 2);
        if (i % 50 == 49) {
            for (auto *pair : {&line_a, &line_b}) {
                const Bytes part = (pair == &line_a ? pty_ : other).drain_master(5);
                pair->insert(pair->end(), part.begin(), part.end());
            }
        }
    }
    qel_ip.write_fault = QEL_WRITE_PASS;
    fd = a;
    sent_a.push_back(frame_of(9999, 1));
    send(9999, 1);
    fd = b;
    sent_b.push_back(frame_of(9999, 2));
    send(9999, 2);
    qel_ip.virtual_clock = 0;
    Bytes part = pty_.drain_master();
    line_a.insert(line_a.end(), part.begin(), part.end());
    part = other.drain_master();
    line_b.insert(line_b.end(), part.begin(), part.end());
    EXPECT_TRUE(whole_frames_in_order(line_a, sent_a)) << "first line";
    EXPECT_TRUE(whole_frames_in_order(line_b, sent_b)) << "second line";
    fd = a;
    close(b);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFaults,
                         ::testing::Values(WriteFault{"long writes refused", long_writes_refused},
                                           WriteFault{"rest and frame taken in part", rest_and_frame_in_part},
                                           WriteFault{"retries taken in part", retries_in_part},
                                           WriteFault{"random parts", random_parts}),
                         [](const ::testing::TestParamInfo<WriteFault> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != '\0'; ++c) {
                                 if (*c != ' ') name += *c;
                             }
                             return name;
                         });

// --- at exit ----------------------------------------------------------------------

enum class AtExit { NonBlocking, Blocking, NeverRoom };

void PrintTo(AtExit e, std::ostream *os) { *os << static_cast<int>(e); }

class HeldRestAtExit : public HeldRest, public ::testing::WithParamInterface<AtExit> {};

// A process that tears its last frame and exits normally still puts the
// whole frame on the line, so the controller and the next run start clean;
// a line that never takes it cannot hold the exit up for long.
TEST_P(HeldRestAtExit, GoesOutWhenTheProcessExits) {
    const AtExit how = GetParam();
    const int status = exit_status_within(5, [&] {
        if (how == AtExit::Blocking && fcntl(fd, F_SETFL, 0) != 0) return 1;
        capture_console([] { send_cmd(300, 200); });
        qel_ip.refusing = how == AtExit::NeverRoom ? 1 : 0;
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
    const Bytes torn = first_bytes(frame_of(300, 200), 3);
    EXPECT_EQ(pty_.drain_master(), how == AtExit::NeverRoom ? torn : frame_of(300, 200));
}

// A child forked while a rest is held shares it with its parent: whichever
// of the two exits or writes to the line first sends it, and the line gets
// it once.
TEST_F(HeldRest, AForkedChildsExitSendsTheRestOnceForBoth) {
    send(300, 200);
    qel_ip.refusing = 0;
    EXPECT_EQ(exit_status_within(5, []() -> int { std::exit(0); }), 0);
    send(1, 2);
    EXPECT_EQ(pty_.drain_master(), joined({frame_of(300, 200), frame_of(1, 2)}));
}

INSTANTIATE_TEST_SUITE_P(Ports, HeldRestAtExit,
                         ::testing::Values(AtExit::NonBlocking, AtExit::Blocking, AtExit::NeverRoom));

TEST_F(CommandFrame, InterruptedWriteIsNotRetried) {
    qel_ip.write_fault = QEL_WRITE_EINTR_ONCE;
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));
    EXPECT_EQ(qel_ip.write_calls, 1);
    send(7, 9);
    EXPECT_EQ(pty_.drain_master(), frame_of(7, 9));
}

TEST_F(CommandFrame, FullPortDropsTheFrameWhole) {
    qel_ip.write_fault = QEL_WRITE_EAGAIN_ONCE;
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(qel_ip.poll_calls, 0);
    EXPECT_EQ(qel_ip.sleep_calls, 0);
    send(7, 9);
    EXPECT_EQ(pty_.drain_master(), frame_of(7, 9));
}

void on_alarm(int) {}

// An application that made the port blocking and guards each call with a
// watchdog alarm gets control back when the alarm fires.
TEST_F(CommandFrame, BlockingFullPortReturnsWhenTheWatchdogFires) {
    qel_ip.write_fd = -2;
    fill_line(fd);
    const int status = exit_status_within(5, [&] {
        if (fcntl(fd, F_SETFL, 0) != 0) return 2;
        struct sigaction sa {};
        sa.sa_handler = on_alarm; // no SA_RESTART: the blocked write ends with EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        alarm(1);
        uint8_t check = 0;
        const Console c = capture_console([&] { check = send_cmd(300, 200); });
        return check == 245 && c.out == trace_of(frame_of(300, 200)) ? 0 : 3;
    });
    EXPECT_NE(status, -1) << "send_cmd stayed blocked after the alarm";
    EXPECT_EQ(status, 0);
}

TEST_F(CommandFrame, FullLineWithNobodyReadingCarriesOnlyWholeFramesInOrder) {
    qel_ip.write_fd = -2;
    std::vector<Bytes> sent;
    const Console console = capture_console([&] {
        for (int i = 0; i < 20000; ++i) {
            const auto a = static_cast<uint16_t>(i);
            const auto b = static_cast<uint16_t>(65535 - i);
            sent.push_back(frame_of(a, b));
            send_cmd(a, b);
        }
    });
    EXPECT_EQ(console.out.size(), 20000 * trace_of(sent[0]).size());

    const Bytes line = pty_.drain_master();
    ASSERT_GT(line.size(), 0u);
    ASSERT_EQ(line.size() % 8, 0u) << "a torn frame reached the line";
    // Frames arrive as a run of those sent, in order, none torn.
    std::size_t next = 0;
    for (std::size_t at = 0; at < line.size(); at += 8) {
        const Bytes got(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at) + 8);
        while (next < sent.size() && sent[next] != got) ++next;
        ASSERT_LT(next, sent.size()) << "frame at byte " << at << " was never sent, or out of order";
        ++next;
    }
}

// A line whose far end went away fails each write: the call still traces
// and returns, raises no signal, and leaves nothing behind for the next line.
TEST_F(CommandFrame, HungUpLineFailsQuietlyAndLeavesNothingForTheNextLine) {
    pty_.hang_up();
    const int status = exit_status_within(5, [&] {
        signal(SIGPIPE, SIG_DFL); // a SIGPIPE would end this process
        qel_ip.write_fd = -2;
        const Console c = capture_console([] {
            send_cmd(300, 200);
            send_cmd(0, 0);
        });
        if (c.out != trace_of(frame_of(300, 200)) + trace_of(frame_of(0, 0))) return 1;
        PtyPair next;
        if (capture_console([&] { qel_racecar_init(115200, next.slave_path()); }).err != "") return 2;
        capture_console([] { send_cmd(1, 2); });
        return next.drain_master() == frame_of(1, 2) ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "1: trace, 2: start-up, 3: the next line got more than its frame; "
                            "-3: the process died of a signal";
}

} // namespace
