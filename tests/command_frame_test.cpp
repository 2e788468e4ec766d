// send_cmd, check_uint and print_send_buff: the bytes on the wire, the trace
// on the console, and frames that stay whole when the line misbehaves.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qel_test::Bytes;
using qel_test::capture_console;
using qel_test::Console;
using qel_test::PtyPair;

// The wire format, written out independently of the library.
Bytes frame_of(uint16_t a, uint16_t b) {
    const uint8_t a_lo = a % 256, a_hi = a / 256, b_lo = b % 256, b_hi = b / 256;
    const uint8_t check = static_cast<uint8_t>((a_lo + a_hi + b_lo + b_hi) % 256);
    return {0x00, 0xAA, a_lo, a_hi, b_lo, b_hi, check, 0x55};
}

std::string trace_of(const Bytes &frame) {
    std::string text = "the send buff is:\n";
    char cell[4];
    for (uint8_t byte : frame) {
        std::snprintf(cell, sizeof cell, "%02x ", byte);
        text += cell;
    }
    text += "\n" + std::string(76, '~') + "\n";
    return text;
}

class CommandFrame : public ::testing::Test {
protected:
    void SetUp() override {
        qel_interpose_reset();
        const Console c = capture_console([&] { started_ = qel_racecar_init(115200, pty_.slave_path()); });
        ASSERT_EQ(started_, 0) << c.out << c.err;
        qel_interpose_reset(); // count only what the test's own calls do
        qel_ip.write_fd = fd;
    }
    void TearDown() override { qel_interpose_reset(); }

    uint8_t send(uint16_t a, uint16_t b) {
        uint8_t check = 0;
        console_ = capture_console([&] { check = send_cmd(a, b); });
        return check;
    }

    PtyPair pty_;
    int started_ = -1;
    Console console_;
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

Bytes first_bytes(const Bytes &frame, std::size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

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

TEST_F(HeldRest, IsDroppedWhenAStartUpReplacesThePort) {
    send(300, 200);
    qel_ip.refusing = 0;
    ASSERT_EQ(capture_console([] { qel_racecar_init(115200, ""); }).out, "can't not open the Serial port! \n");
    ASSERT_EQ(capture_console([&] { qel_racecar_init(115200, pty_.slave_path()); }).err, "");
    qel_ip.write_fd = fd;
    send(1, 2);
    const Bytes torn = first_bytes(frame_of(300, 200), 3);
    EXPECT_EQ(pty_.drain_master(), joined({torn, frame_of(1, 2)}));
}

TEST_F(HeldRest, IsDroppedWhenFdNoLongerHoldsItsPort) {
    send(300, 200);
    PtyPair other;
    const int own = open(other.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GT(own, 2);
    const int port = fd;
    fd = own;
    send(1, 2);
    EXPECT_EQ(other.read_master(8), frame_of(1, 2));

    // Back on the first port, the rest is gone: only new frames follow.
    fd = port;
    qel_ip.refusing = 0;
    send(5, 6);
    const Bytes torn = first_bytes(frame_of(300, 200), 3);
    EXPECT_EQ(pty_.drain_master(), joined({torn, frame_of(5, 6)}));
    close(own);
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

// Runs body in a child process; its exit status, or -1 if it had not
// finished within the bound (and was killed).
int exit_status_within(int seconds, const std::function<int()> &body) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) _exit(body());
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < seconds * 100 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(CommandFrame, ShortWaitHasOneOverallBoundOnALineThatRefusesEveryWrite) {
    qel_ip.write_fault = QEL_WRITE_TEAR_STALL;
    qel_ip.tear_at = 3;
    const int status = exit_status_within(5, [&] {
        const Console c = capture_console([] { send_cmd(300, 200); });
        if (c.out != trace_of(frame_of(300, 200))) return 1;
        // Every pass sleeps, so no busy loop, and all passes share one budget.
        if (qel_ip.sleep_total_ns > 3000000) return 2;
        if (qel_ip.write_calls > qel_ip.sleep_calls + 1 || qel_ip.write_calls < 2) return 3;
        return 0;
    });
    EXPECT_NE(status, -1) << "send_cmd kept waiting on a line that refuses every write";
    EXPECT_EQ(status, 0);
}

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

// Fill the line for real, with nobody reading, until it takes nothing more.
void fill_line(int port) {
    // The pty moves bytes on to the master's side in the background, so
    // keep at it until the line has stayed full for a while.
    const Bytes filler = frame_of(0x5A5A, 0xA5A5);
    for (int quiet = 0; quiet < 3;) {
        if (write(port, filler.data(), filler.size()) > 0) {
            quiet = 0;
        } else {
            ++quiet;
            usleep(10000);
        }
    }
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

TEST_F(CommandFrame, HungUpLineStillReturnsTheCheckByteWithoutASignal) {
    pty_.hang_up();
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &ignore, &old); // a SIGPIPE would end the test binary
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(send(0, 0), 0);
    EXPECT_EQ(console_.out, trace_of(frame_of(0, 0)));
    sigaction(SIGPIPE, &old, nullptr);
}

} // namespace
