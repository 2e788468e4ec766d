// SPDX-License-Identifier: MIT
// An application may supply its own check_uint and print_send_buff, to
// redirect or silence the trace: send_cmd must use them. These forward to
// the library's own and count the calls.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <string>

#include <dlfcn.h>

namespace {

int g_check_calls = 0;
int g_print_calls = 0;
bool g_silent = false;

template <class Fn> Fn library_own(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" uint8_t check_uint(uint16_t value) {
    static const auto own = library_own<uint8_t (*)(uint16_t)>("check_uint");
    ++g_check_calls;
    return own(value);
}

extern "C" void print_send_buff(send_buff frame) {
    static const auto own = library_own<void (*)(send_buff)>("print_send_buff");
    ++g_print_calls;
    if (!g_silent) own(frame);
}

namespace {

using qel_test::capture_console;
using qel_test::PtyPair;

class OwnTrace : public ::testing::Test {
protected:
    qel_test::Watchdog watchdog_{30}; // a fault that loops fails in seconds
    void SetUp() override {
        ASSERT_EQ(capture_console([&] { started_ = qel_racecar_init(115200, pty_.slave_path()); }).err, "");
        ASSERT_EQ(started_, 0);
        g_check_calls = g_print_calls = 0;
        g_silent = false;
    }
    PtyPair pty_;
    int started_ = -1;
};

TEST_F(OwnTrace, SendCmdGoesThroughTheApplicationsFunctions) {
    const std::string out = capture_console([] {
                                for (int i = 0; i < 50; ++i) send_cmd(300, 200);
                            }).out;
    EXPECT_EQ(g_check_calls, 100);
    EXPECT_EQ(g_print_calls, 50);
    EXPECT_EQ(pty_.read_master(400).size(), 400u);

    // The library's own print_send_buff, reached through the forwarder,
    // still prints the exact trace.
    const std::string one = "the send buff is:\n00 aa 2c 01 c8 00 f5 55 \n" + std::string(76, '~') + "\n";
    std::string all;
    for (int i = 0; i < 50; ++i) all += one;
    EXPECT_EQ(out, all);
}

TEST_F(OwnTrace, AnApplicationCanSilenceTheTraceAndTheFrameStillGoes) {
    g_silent = true;
    uint8_t check = 0;
    const auto console = capture_console([&] { check = send_cmd(300, 200); });
    EXPECT_EQ(check, 245);
    EXPECT_EQ(console.out, "");
    const qel_test::Bytes want{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};
    EXPECT_EQ(pty_.read_master(8), want);
}

} // namespace
