// SPDX-License-Identifier: MIT
// What the library does before and without a start-up. Each test needs the
// library untouched when the process starts, so CTest runs each in a
// process of its own.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using qel_test::capture_console;
using qel_test::PtyPair;

const qel_test::Bytes kFrame300x200{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};

// Standard input is made a pty slave, so anything sent to it can be seen.
class FreshProcess : public ::testing::Test {
protected:
    qel_test::Watchdog watchdog_{30}; // a fault that loops fails in seconds
    void SetUp() override {
        qel_interpose_reset();
        saved_stdin_ = dup(STDIN_FILENO);
    }
    void TearDown() override {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        qel_interpose_reset();
    }
    void stdin_from_pty() {
        const int slave = open(pty_.slave_path(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
        close(slave);
    }
    PtyPair pty_;
    int saved_stdin_ = -1;
};

TEST_F(FreshProcess, DataIsZeroAtLoad) {
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(ptr, 0u);
    EXPECT_EQ(pl, 0u);
    EXPECT_EQ(ps0, 0u);
    EXPECT_EQ(ps1, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&ptr) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&pl) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&ps0) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&ps1) % 8, 0u);
}

TEST_F(FreshProcess, NothingGoesToStandardInputBeforeStartUp) {
    stdin_from_pty();
    ASSERT_EQ(fd, 0);
    qel_ip.write_fd = 0;
    uint8_t check = 0;
    const auto console = capture_console([&] { check = send_cmd(300, 200); });
    EXPECT_EQ(check, 245);
    EXPECT_EQ(qel_ip.write_calls, 0);
    EXPECT_NE(console.out.find("00 aa 2c 01 c8 00 f5 55 \n"), std::string::npos);
    EXPECT_TRUE(pty_.drain_master(50).empty());
}

TEST_F(FreshProcess, NothingIsWrittenAfterAFailedOpen) {
    capture_console([] { Open_Serial_Dev("/dev/qel-no-such-port"); });
    ASSERT_EQ(fd, -1);
    qel_ip.write_fd = -1;
    uint8_t check = 0;
    const auto console = capture_console([&] { check = send_cmd(300, 200); });
    EXPECT_EQ(check, 245);
    EXPECT_EQ(qel_ip.write_calls, 0);
    EXPECT_NE(console.out.find("00 aa 2c 01 c8 00 f5 55 \n"), std::string::npos);
}

TEST_F(FreshProcess, DescriptorZeroTheApplicationStoredIsWrittenTo) {
    PtyPair started;
    ASSERT_EQ(capture_console([&] { qel_racecar_init(115200, started.slave_path()); }).err, "");
    ASSERT_GT(fd, 2);
    stdin_from_pty(); // the application's own port, on descriptor 0
    fd = 0;
    qel_ip.write_fd = 0;
    capture_console([] { send_cmd(300, 200); });
    EXPECT_EQ(qel_ip.write_calls, 1);
    EXPECT_EQ(pty_.read_master(8), kFrame300x200);
    EXPECT_TRUE(started.drain_master(50).empty());
}

TEST_F(FreshProcess, ADescriptorTheApplicationStoredIsWrittenTo) {
    const int own = open(pty_.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GT(own, 0);
    fd = own;
    capture_console([] { send_cmd(300, 200); });
    EXPECT_EQ(pty_.read_master(8), kFrame300x200);
    close(own);
}

} // namespace
