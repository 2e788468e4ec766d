// qel_racecar_init and Open_Serial_Dev: outcomes, console lines, and the
// one port the library owns across re-opens.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qel_test::capture_console;
using qel_test::Console;
using qel_test::names_file;
using qel_test::open_descriptor_count;
using qel_test::PtyPair;

// Starts the library on a pseudo-terminal, or on paths that fail, and checks the result, the
// console text, the global fd and the state of the descriptor behind it. The fixture's init and
// open_dev run one call under capture_console and leave its text in console_, so each call
// replaces the text of the one before. The counts and forced errors in qel_ip are shared by the
// whole process, so the fixture resets them on both sides of a test. The last tests close, replace
// or move the descriptor between two starts to see what the second start closes.
constexpr const char *kOpened = "Open Serial port success! \n";
constexpr const char *kNotOpened = "can't not open the Serial port! \n";
constexpr const char *kStarted = "Open Serial port success! \nfcntl=0\nset done!\n";

class StartUp : public ::testing::Test {
protected:
    void SetUp() override { qel_interpose_reset(); }
    void TearDown() override { qel_interpose_reset(); }

    int init(int speed, const char *dev) {
        int result = 0;
        // The result leaves through a reference, because capture_console returns only the text.
        console_ = capture_console([&] { result = qel_racecar_init(speed, dev); });
        return result;
    }
    int open_dev(const char *dev) {
        int result = 0;
        console_ = capture_console([&] { result = Open_Serial_Dev(dev); });
        return result;
    }

    PtyPair pty_;
    Console console_;
};

// F_GETFD fails on a number that is not open and changes nothing on one that is. It tells only
// that the number is in use, not by which file; names_file answers that.
bool is_open(int number) { return number >= 0 && fcntl(number, F_GETFD) != -1; }

TEST_F(StartUp, SucceedsWithThreeLinesAndARawNonBlockingPort) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_EQ(console_.out, kStarted);
    EXPECT_EQ(console_.err, "");

    ASSERT_TRUE(names_file(fd, pty_.slave_path()));
    const int flags = fcntl(fd, F_GETFL);
    // The access mode is a field, not a single bit, so it is masked out and compared whole.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    // Status flags are set to exactly O_NONBLOCK, twice.
    EXPECT_EQ(qel_ip.setfl_calls, 2);
    EXPECT_EQ(qel_ip.setfl_last_flags, O_NONBLOCK);

    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
}

TEST_F(StartUp, SetStatusFlagsClearsAppendMode) {
    ASSERT_EQ(open_dev(pty_.slave_path()), 1);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0);
    ASSERT_EQ(init(9600, pty_.slave_path()), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_APPEND, 0);
}

TEST_F(StartUp, UnlistedRateStartsAt9600) {
    // An unlisted rate is not an error: the result and the console lines are those of a good
    // start, and only the terminal settings show the fallback.
    ASSERT_EQ(init(19200, pty_.slave_path()), 0);
    EXPECT_EQ(console_.out, kStarted);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(StartUp, OpenSerialDevReportsSuccessAsOne) {
    // Success is 1 here but 0 from qel_racecar_init, so the two results cannot share one test for
    // success.
    EXPECT_EQ(open_dev(pty_.slave_path()), 1);
    EXPECT_EQ(console_.out, kOpened);
    EXPECT_TRUE(names_file(fd, pty_.slave_path()));
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
}

TEST_F(StartUp, FailingStatusFlagsIsReportedAndStartUpGoesOn) {
    qel_ip.setfl_errno = EBADF;
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_EQ(console_.out, "Open Serial port success! \nfcntl failed\nset done!\n");
    // A good start sets the flags twice; after a failed first call the second is not tried, so the
    // count stops at 1.
    EXPECT_EQ(qel_ip.setfl_calls, 1);
}

TEST_F(StartUp, FailingLineSettingsLeavesThePortOpen) {
    qel_ip.tcsetattr_errno = EINVAL;
    EXPECT_EQ(init(115200, pty_.slave_path()), -1);
    EXPECT_EQ(console_.out, "Open Serial port success! \nfcntl=0\n");
    EXPECT_EQ(console_.err, std::string("com set error: ") + std::strerror(EINVAL) + "\n");
    // Unlike a failed open, this failure leaves fd valid: a result of -1 alone does not mean that
    // no port is held.
    EXPECT_TRUE(names_file(fd, pty_.slave_path()));
}

TEST_F(StartUp, DoesNotTakeThePortAsControllingTerminal) {
    // The work is done in a child because setsid cannot be undone and is refused to a process
    // group leader, which a newly forked child is not.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session has no controlling terminal; opening the port must
        // not give it one.
        if (setsid() < 0) _exit(2);
        if (!std::freopen("/dev/null", "w", stdout)) _exit(4);
        if (Open_Serial_Dev(pty_.slave_path()) != 1) _exit(3);
        // Opening /dev/tty fails with ENXIO when the process has no controlling terminal, so that
        // failure is the pass. The child leaves by _exit so that it does not go on to run the
        // remaining tests.
        _exit(open("/dev/tty", O_RDWR) == -1 && errno == ENXIO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- paths that do not give a terminal ----------------------------------------

struct BadPath {
    const char *name;
    // A null path is passed to the library as it is by UnopenablePath, but tells NotATerminalPath
    // to make a regular file.
    const char *path;
};

// GoogleTest finds this by the argument's type and prints the name in place of the struct's raw
// bytes.
void PrintTo(const BadPath &p, std::ostream *os) { *os << p.name; }

class UnopenablePath : public StartUp, public ::testing::WithParamInterface<BadPath> {};

TEST_P(UnopenablePath, FailsWithOneLineAndFdMinusOne) {
    const char *path = GetParam().path;
    EXPECT_EQ(init(115200, path), -1);
    EXPECT_EQ(console_.out, kNotOpened);
    EXPECT_EQ(console_.err, "");
    EXPECT_EQ(fd, -1);

    EXPECT_EQ(open_dev(path), -1);
    EXPECT_EQ(console_.out, kNotOpened);
    EXPECT_EQ(fd, -1);
    // Nothing resets the counts between the two calls, so zero here covers both: neither went on
    // to the flags or the line settings.
    EXPECT_EQ(qel_ip.setfl_calls, 0);
    EXPECT_EQ(qel_ip.tcsetattr_calls, 0);
}

// The directory fails because open refuses to open one for writing. The lambda's names become test
// name suffixes, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, UnopenablePath,
                         ::testing::Values(BadPath{"Missing", "/dev/qel-no-such-port"},
                                           BadPath{"Empty", ""}, BadPath{"Null", nullptr},
                                           BadPath{"Directory", "/tmp"}),
                         [](const auto &info) { return std::string(info.param.name); });

class NotATerminalPath : public StartUp, public ::testing::WithParamInterface<BadPath> {
protected:
    void SetUp() override {
        StartUp::SetUp();
        path_ = GetParam().path ? GetParam().path : make_regular_file();
    }
    void TearDown() override {
        // Only a file made by SetUp is removed; a path given by the parameter, such as /dev/null,
        // must stay.
        if (!GetParam().path) unlink(path_.c_str());
        StartUp::TearDown();
    }
    static std::string make_regular_file() {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array. Only
        // the path is needed, and the descriptor is closed at once.
        char name[] = "/tmp/qel-port-XXXXXX";
        close(mkstemp(name));
        return name;
    }
    std::string path_;
};

TEST_P(NotATerminalPath, OpensThenFailsAtReadingSettingsAndStaysOpen) {
    // These files open and accept status flags, so the start gets as far as tcgetattr, which fails
    // with ENOTTY.
    EXPECT_EQ(init(115200, path_.c_str()), -1);
    EXPECT_EQ(console_.out, "Open Serial port success! \nfcntl=0\ntcgetattr( fd,&oldtio) -> -1\n");
    EXPECT_EQ(console_.err, std::string("SetupSerial 1: ") + std::strerror(ENOTTY) + "\n");
    EXPECT_TRUE(names_file(fd, path_.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Files, NotATerminalPath,
                         ::testing::Values(BadPath{"RegularFile", nullptr},
                                           BadPath{"DevNull", "/dev/null"}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- one port, however often it is started --------------------------------------

TEST_F(StartUp, RepeatedStartUpsKeepOneDescriptorAndThePortWorks) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    // Taken after the first start, so it already includes the one port; a leak of one descriptor
    // per start would end 300 higher.
    const int baseline = open_descriptor_count();
    int failures = 0;
    const Console console = capture_console([&] {
        for (int i = 0; i < 300; ++i) {
            // Failures are summed, not checked here, because a GoogleTest message printed under
            // capture would be swallowed and would spoil the size check below.
            failures += qel_racecar_init(115200, pty_.slave_path()) != 0;
        }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(open_descriptor_count(), baseline);
    EXPECT_EQ(console.out.size(), 300 * std::strlen(kStarted));

    capture_console([] { send_cmd(300, 200); });
    // 300 is 0x012C and goes low byte first, as does 200; the check byte is 0x2C + 0x01 + 0xC8 =
    // 0xF5.
    const qel_test::Bytes want{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};
    EXPECT_EQ(pty_.read_master(8), want);
}

TEST_F(StartUp, FailedReopenReleasesThePreviousPort) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    const int baseline = open_descriptor_count();
    EXPECT_EQ(init(115200, "/dev/qel-no-such-port"), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(is_open(old_port));
    EXPECT_EQ(open_descriptor_count(), baseline - 1);
}

TEST_F(StartUp, KeepsAFileTheApplicationPutUnderTheOldNumber) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    // The application closes the port itself and reuses its number.
    ASSERT_EQ(close(old_port), 0);
    const int null_file = open("/dev/null", O_RDONLY);
    // The second start must now meet a number it once owned that belongs to another file. Closing
    // the remembered number without looking would close the application's /dev/null.
    const int mine = dup2(null_file, old_port);
    close(null_file);
    ASSERT_EQ(mine, old_port);

    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_NE(fd, old_port);
    EXPECT_TRUE(names_file(old_port, "/dev/null"));
    close(mine);
}

TEST_F(StartUp, KeepsTheNewPortWhenItReusesTheClosedNumber) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    ASSERT_EQ(close(old_port), 0);
    // The capture holds the same number of descriptors during both starts, so the port finds the
    // same numbers free and gets its old one back. Closing the remembered number after the open
    // would then close the new port.
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    ASSERT_EQ(fd, old_port); // lowest free number again
    EXPECT_TRUE(names_file(fd, pty_.slave_path()));

    capture_console([] { send_cmd(1, 2); });
    EXPECT_EQ(pty_.read_master(8).size(), 8u);
}

TEST_F(StartUp, KeepsADescriptorTheApplicationMovedFdAwayFrom) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    const int other = open("/dev/null", O_RDONLY);
    fd = other; // the application points fd elsewhere
    // The start closes neither descriptor: old_port is no longer in fd, and other was never opened
    // by the library. Both are left for the test to close.
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_TRUE(names_file(old_port, pty_.slave_path()));
    EXPECT_TRUE(is_open(other));
    close(old_port);
    close(other);
}

} // namespace
