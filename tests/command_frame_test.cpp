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
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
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

class TornWrite : public CommandFrame, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TornWrite, RestOfTheFrameFollows) {
    qel_ip.write_fault = QEL_WRITE_TEAR;
    qel_ip.tear_at = GetParam();
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
    EXPECT_EQ(qel_ip.write_calls, 2);
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));

    // Back on the normal path, the next frame follows directly.
    qel_ip.write_fault = QEL_WRITE_PASS;
    send(1, 2);
    EXPECT_EQ(pty_.read_master(8), frame_of(1, 2));
}

INSTANTIATE_TEST_SUITE_P(AtEveryByte, TornWrite, ::testing::Range<std::size_t>(1, 8));

TEST_F(CommandFrame, TornWriteWaitsForRoomAfterEagain) {
    qel_ip.write_fault = QEL_WRITE_TEAR_EAGAIN;
    qel_ip.tear_at = 5;
    EXPECT_EQ(send(0xBEEF, 0x0102), frame_of(0xBEEF, 0x0102)[6]);
    EXPECT_EQ(pty_.read_master(8), frame_of(0xBEEF, 0x0102));
    EXPECT_EQ(qel_ip.write_calls, 3);
    EXPECT_GE(qel_ip.poll_calls, 1);
}

TEST_F(CommandFrame, InterruptedWriteIsRetried) {
    qel_ip.write_fault = QEL_WRITE_EINTR_ONCE;
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(pty_.read_master(8), frame_of(300, 200));
    EXPECT_EQ(qel_ip.write_calls, 2);
}

TEST_F(CommandFrame, FullPortDropsTheFrameWhole) {
    qel_ip.write_fault = QEL_WRITE_EAGAIN_ONCE;
    EXPECT_EQ(send(300, 200), 245);
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(qel_ip.poll_calls, 0);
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

TEST_F(CommandFrame, StalledTornWriteGivesUpWithinItsBound) {
    fill_line(fd);
    qel_ip.write_fault = QEL_WRITE_TEAR_STALL;
    qel_ip.tear_at = 3;
    qel_ip.write_calls = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(300, 200), 245);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(console_.out, trace_of(frame_of(300, 200)));
    // It waited in poll for room that never came, writing only when poll
    // said there was room: no busy retries.
    EXPECT_GE(qel_ip.poll_calls, 1);
    EXPECT_LE(qel_ip.write_calls, qel_ip.poll_calls + 1);
    EXPECT_LE(qel_ip.poll_timeout_total_ms, 50);
    EXPECT_LT(took, std::chrono::seconds(5)); // bounded, not a speed check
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
