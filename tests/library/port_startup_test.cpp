// SPDX-License-Identifier: MIT
// qel_racecar_init and Open_Serial_Dev: outcomes, console lines, and the
// one port the library owns across re-opens.

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qel_test::capture_console;
using qel_test::Console;
using qel_test::names_file;
using qel_test::open_descriptor_count;
using qel_test::PtyPair;

constexpr const char *kOpened = "Open Serial port success! \n";
constexpr const char *kNotOpened = "can't not open the Serial port! \n";
constexpr const char *kStarted = "Open Serial port success! \nfcntl=0\nset done!\n";

class StartUp : public ::testing::Test {
protected:
    qel_test::Watchdog watchdog_{30}; // a fault that loops fails in seconds
    void SetUp() override { qel_interpose_reset(); }
    void TearDown() override { qel_interpose_reset(); }

    int init(int speed, const char *dev) {
        int result = 0;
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

bool is_open(int number) { return number >= 0 && fcntl(number, F_GETFD) != -1; }

TEST_F(StartUp, SucceedsWithThreeLinesAndARawNonBlockingPort) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_EQ(console_.out, kStarted);
    EXPECT_EQ(console_.err, "");

    ASSERT_TRUE(names_file(fd, pty_.slave_path()));
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);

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
    ASSERT_EQ(init(19200, pty_.slave_path()), 0);
    EXPECT_EQ(console_.out, kStarted);
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(StartUp, OpenSerialDevReportsSuccessAsOne) {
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
    EXPECT_EQ(qel_ip.setfl_calls, 1);
}

TEST_F(StartUp, FailingLineSettingsLeavesThePortOpen) {
    qel_ip.tcsetattr_errno = EINVAL;
    EXPECT_EQ(init(115200, pty_.slave_path()), -1);
    EXPECT_EQ(console_.out, "Open Serial port success! \nfcntl=0\n");
    EXPECT_EQ(console_.err, std::string("com set error: ") + std::strerror(EINVAL) + "\n");
    EXPECT_TRUE(names_file(fd, pty_.slave_path()));
}

TEST_F(StartUp, DoesNotTakeThePortAsControllingTerminal) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session has no controlling terminal; opening the port must
        // not give it one.
        if (setsid() < 0) _exit(2);
        if (!std::freopen("/dev/null", "w", stdout)) _exit(4);
        if (Open_Serial_Dev(pty_.slave_path()) != 1) _exit(3);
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
    const char *path;
};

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
    EXPECT_EQ(qel_ip.setfl_calls, 0);
    EXPECT_EQ(qel_ip.tcsetattr_calls, 0);
}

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
        if (!GetParam().path) unlink(path_.c_str());
        StartUp::TearDown();
    }
    static std::string make_regular_file() {
        char name[] = "/tmp/qel-port-XXXXXX";
        close(mkstemp(name));
        return name;
    }
    std::string path_;
};

TEST_P(NotATerminalPath, OpensThenFailsAtReadingSettingsAndStaysOpen) {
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
    const int baseline = open_descriptor_count();
    int failures = 0;
    const Console console = capture_console([&] {
        for (int i = 0; i < 300; ++i) {
            failures += qel_racecar_init(115200, pty_.slave_path()) != 0;
        }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(open_descriptor_count(), baseline);
    EXPECT_EQ(console.out.size(), 300 * std::strlen(kStarted));

    capture_console([] { send_cmd(300, 200); });
    const qel_test::Bytes want{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};
    EXPECT_EQ(pty_.read_master(8), want);
}

TEST_F(StartUp, ReopenOfTheSameDeviceOpensTheNewPortBeforeReleasingTheOld) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    // Had the old one been closed first, the open would have reused its number.
    EXPECT_NE(fd, old_port);
    EXPECT_FALSE(is_open(old_port));
}

// --- re-opening: the old port is released only when it is of no more use ------

enum class Target { SameDevice, SameDeviceByLink, OtherDevice, Missing };
enum class HangUp { No, Real, PollErrOnly };

struct Reopen {
    const char *name;
    HangUp hang_up_first; // the old line's far end goes away before the re-open
    Target target;
    int result;         // of the second start-up
    bool old_stays_open;
};

void PrintTo(const Reopen &r, std::ostream *os) { *os << r.name; }

class Reopening : public StartUp, public ::testing::WithParamInterface<Reopen> {
protected:
    void TearDown() override {
        if (old_ >= 0 && is_open(old_)) close(old_);
        if (!link_.empty()) unlink(link_.c_str());
        StartUp::TearDown();
    }
    std::string path_for(Target t) {
        switch (t) {
        case Target::SameDevice:
            return pty_.slave_path();
        case Target::SameDeviceByLink:
            link_ = "/tmp/qel-port-link-" + std::to_string(getpid());
            unlink(link_.c_str());
            EXPECT_EQ(symlink(pty_.slave_path(), link_.c_str()), 0);
            return link_;
        case Target::OtherDevice:
            return other_.slave_path();
        case Target::Missing:
            break;
        }
        return "/dev/qel-no-such-port";
    }
    PtyPair other_;
    std::string link_;
    int old_ = -1;
};

const qel_test::Bytes kFrame{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};

TEST_P(Reopening, ReleasesTheOldPortOnlyWhenItIsOfNoMoreUse) {
    const Reopen r = GetParam();
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    old_ = fd;
    if (r.hang_up_first == HangUp::Real) pty_.hang_up();
    if (r.hang_up_first == HangUp::PollErrOnly) {
        qel_ip.poll_fd = old_;
        qel_ip.poll_revents = POLLERR;
    }
    const std::string path = path_for(r.target);
    const int baseline = open_descriptor_count();

    EXPECT_EQ(init(115200, path.c_str()), r.result) << console_.out << console_.err;
    if (r.result == 0) {
        EXPECT_TRUE(names_file(fd, path.c_str()));
    } else {
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(is_open(old_), r.old_stays_open);
    qel_ip.poll_revents = 0;
    const int opened_now = r.result == 0 ? 1 : 0;
    EXPECT_EQ(open_descriptor_count(), baseline + opened_now - (r.old_stays_open ? 0 : 1));

    if (r.result == 0) { // the new port works
        capture_console([] { send_cmd(300, 200); });
        const PtyPair &line = r.target == Target::OtherDevice ? other_ : pty_;
        EXPECT_EQ(line.read_master(8), kFrame);
    }
    if (r.old_stays_open && r.hang_up_first == HangUp::No) { // and the saved one still does
        fd = old_;
        capture_console([] { send_cmd(300, 200); });
        EXPECT_EQ(pty_.read_master(8), kFrame);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reopening,
    ::testing::Values(Reopen{"SameDevice", HangUp::No, Target::SameDevice, 0, false},
                      Reopen{"SameDeviceByAnotherPath", HangUp::No, Target::SameDeviceByLink, 0, false},
                      Reopen{"SecondLivePort", HangUp::No, Target::OtherDevice, 0, true},
                      Reopen{"FailedWhileTheOldLineIsAlive", HangUp::No, Target::Missing, -1, true},
                      Reopen{"FailedAfterTheOldLineHungUp", HangUp::Real, Target::Missing, -1, false},
                      Reopen{"OtherPortAfterTheOldLineHungUp", HangUp::Real, Target::OtherDevice, 0, false},
                      Reopen{"OtherPortAfterPollErrAlone", HangUp::PollErrOnly, Target::OtherDevice, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A port released because its line failed is the library's no more: when
// the application then opens the same line itself and gets the freed
// number, a later start-up leaves that descriptor alone.
TEST_F(StartUp, ANumberFreedByAReleaseAndTakenByTheApplicationIsLeftAlone) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    qel_ip.poll_fd = old_port;
    qel_ip.poll_revents = POLLERR;
    EXPECT_EQ(init(115200, "/dev/qel-no-such-port"), -1);
    qel_ip.poll_revents = 0;
    ASSERT_FALSE(is_open(old_port)) << "the failed line was not released";
    const int opened = open(pty_.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(opened, 0);
    const int own = dup2(opened, old_port); // under the number that came free
    close(opened);
    ASSERT_EQ(own, old_port);
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_TRUE(is_open(own)) << "a start-up closed a descriptor the application opened";
    close(own);
}

TEST_F(StartUp, AFailedReopenKeepsTheOldPortReleasableLater) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    const int baseline = open_descriptor_count();
    EXPECT_EQ(init(115200, "/dev/qel-no-such-port"), -1);
    fd = old_port; // the application falls back to its saved port
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_FALSE(is_open(old_port));
    EXPECT_EQ(open_descriptor_count(), baseline);
}

// A second node of /dev/null's device, in a folder of its own, removed
// again (at the latest) when it goes out of scope.
class NullNode {
public:
    NullNode() {
        struct stat st {};
        char dir[] = "/tmp/qel-node-XXXXXX";
        if (stat("/dev/null", &st) != 0 || mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        path_ = dir_ + "/null";
        made_ = mknod(path_.c_str(), S_IFCHR | 0666, st.st_rdev) == 0;
    }
    ~NullNode() { remove(); }
    NullNode(const NullNode &) = delete;
    NullNode &operator=(const NullNode &) = delete;
    bool made() const { return made_; }
    const std::string &path() const { return path_; }
    void remove() {
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        path_.clear();
        dir_.clear();
    }

private:
    std::string dir_;
    std::string path_;
    bool made_ = false;
};

// "The same device" is the device number, not the path or the inode: a
// second node made for it reaches the same device. (A pty can't be opened
// through a node outside its own file system, so /dev/null stands in.)
TEST_F(StartUp, ReopenThroughAnotherNodeOfTheSameDeviceReleasesTheOld) {
    NullNode second;
    if (!second.made()) GTEST_SKIP() << "no device node can be made here (mknod needs CAP_MKNOD)";
    const std::string node = second.path();
    ASSERT_EQ(open_dev("/dev/null"), 1);
    const int old_port = fd;
    const int baseline = open_descriptor_count();
    const int reached = open_dev(node.c_str());
    second.remove();
    ASSERT_EQ(reached, 1) << "the node could not be opened";
    EXPECT_FALSE(is_open(old_port));
    EXPECT_EQ(open_descriptor_count(), baseline);
    close(fd);
}

// An unplugged adapter's node is removed while the port is still open on it,
// which changes the node under the descriptor; the port is still the one
// the library opened, and a re-open of the device releases it.
TEST_F(StartUp, APortWhoseNodeWasRemovedIsStillReleasedByAReopen) {
    NullNode second;
    if (!second.made()) GTEST_SKIP() << "no device node can be made here (mknod needs CAP_MKNOD)";
    const std::string node = second.path();
    const int opened = open_dev(node.c_str());
    const int old_port = fd;
    usleep(30000); // the removal's change time is another tick's
    second.remove();
    ASSERT_EQ(opened, 1);
    const int baseline = open_descriptor_count();
    ASSERT_EQ(open_dev("/dev/null"), 1);
    EXPECT_FALSE(is_open(old_port)) << "the port whose node was removed was not released";
    EXPECT_EQ(open_descriptor_count(), baseline);
    close(fd);
}

// An application whose adapter may come back under another name tries each
// in turn: the failed start-ups between must not make the library lose
// track of the port it still holds.
TEST_F(StartUp, FailedThenGoodStartUpsHoldOneDescriptor) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int baseline = open_descriptor_count();
    int wrong = 0;
    capture_console([&] {
        for (int i = 0; i < 200; ++i) {
            wrong += qel_racecar_init(115200, "/dev/qel-no-such-port") != -1;
            wrong += qel_racecar_init(115200, pty_.slave_path()) != 0;
        }
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(open_descriptor_count(), baseline);
    capture_console([] { send_cmd(300, 200); });
    EXPECT_EQ(pty_.read_master(8), kFrame);
}

TEST_F(StartUp, KeepsAFileTheApplicationPutUnderTheOldNumber) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    // The application closes the port itself and reuses its number.
    ASSERT_EQ(close(old_port), 0);
    const int null_file = open("/dev/null", O_RDONLY);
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
    // Fill any lower free number, so the open gets old_port again.
    std::vector<int> fillers;
    for (int n = open("/dev/null", O_RDONLY); n >= 0 && n < old_port; n = open("/dev/null", O_RDONLY)) {
        fillers.push_back(n);
    }
    // old_port is held by the last open until the start-up itself.
    int result = -1;
    capture_console([&] {
        close(old_port);
        result = qel_racecar_init(115200, pty_.slave_path());
    });
    for (int n : fillers) close(n);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(fd, old_port);
    EXPECT_TRUE(names_file(fd, pty_.slave_path()));

    capture_console([] { send_cmd(1, 2); });
    EXPECT_EQ(pty_.read_master(8).size(), 8u);
}

TEST_F(StartUp, KeepsADescriptorTheApplicationMovedFdAwayFrom) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    const int other = open("/dev/null", O_RDONLY);
    fd = other; // the application points fd elsewhere
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_TRUE(names_file(old_port, pty_.slave_path()));
    EXPECT_TRUE(is_open(other));
    close(old_port);
    close(other);
}

// The application moved fd away from the port, then a start-up failed
// (fd -1): the -1 stands for what fd held before it, the application's own
// file, so the next start-up releases neither that file nor the port the
// application had moved away from.
TEST_F(StartUp, AFailedStartUpAfterFdWasMovedAwayKeepsBothDescriptors) {
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    const int old_port = fd;
    const int other = open("/dev/null", O_RDONLY);
    fd = other; // the application points fd elsewhere
    EXPECT_EQ(init(115200, "/dev/qel-no-such-port"), -1);
    ASSERT_EQ(init(115200, pty_.slave_path()), 0);
    EXPECT_TRUE(names_file(old_port, pty_.slave_path()));
    EXPECT_TRUE(is_open(other));
    close(old_port);
    close(other);
}

// --- the process's standard streams ---------------------------------------------

// Standard streams can be closed freely in a child process, bounded in
// time like any call that could hang.
int in_child(const std::function<int()> &body) {
    std::fflush(stderr);
    return qel_test::exit_status_within(10, body);
}

struct LowNumbers {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const LowNumbers &l, std::ostream *os) { *os << l.name; }

class StandardStreamsClosed : public StartUp, public ::testing::WithParamInterface<LowNumbers> {};

// With its standard streams closed, the process would get the port as 0, 1
// or 2, and console output would go down the line to the car.
TEST_P(StandardStreamsClosed, PortLandsAboveThemAndTheyStayFree) {
    const int master = pty_.master();
    const char *path = pty_.slave_path();
    const std::vector<int> closed = GetParam().closed;
    const int status = in_child([&] {
        const int quiet = open("/dev/null", O_WRONLY); // keep the test's log clean
        dup2(quiet, STDOUT_FILENO);
        close(quiet);
        for (int n : closed) close(n);
        if (Open_Serial_Dev(path) != 1) return 10;
        if (fd <= STDERR_FILENO) return 11;
        for (int n : closed) {
            if (fcntl(n, F_GETFD) != -1) return 12; // the low number was handed back
        }
        send_cmd(300, 200);
        std::fflush(stdout);
        // Only the frame reached the line: no console text.
        uint8_t got[64];
        usleep(50000);
        const ssize_t n = read(master, got, sizeof got);
        const uint8_t want[8] = {0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};
        return n == 8 && std::memcmp(got, want, 8) == 0 ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardStreamsClosed,
                         ::testing::Values(LowNumbers{"Input", {0}}, LowNumbers{"Output", {1}},
                                           LowNumbers{"Error", {2}}, LowNumbers{"All", {0, 1, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartUp, PortThatCannotBeMovedAboveTheStandardStreamsIsAFailedOpen) {
    const char *path = pty_.slave_path();
    const int status = in_child([&] {
        qel_test::ConsoleCapture capture; // its files are taken before 0 is freed
        close(STDIN_FILENO);
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 3; // the open gets 0, and no number above 2 is allowed
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 20;
        const int result = Open_Serial_Dev(path);
        const int err = errno;
        const Console c = capture.stop();
        if (result != -1 || fd != -1) return 21;
        if (err != EINVAL && err != EMFILE) return 22;
        if (fcntl(STDIN_FILENO, F_GETFD) != -1) return 23; // not left open on 0
        return c.out == kNotOpened ? 0 : 24;
    });
    EXPECT_EQ(status, 0);
}

// The caller learns why a start-up failed from errno, even when printing
// the console line fails too.
struct ErrnoCase {
    const char *name;
    std::function<int(const char *pty_path)> call;
    int err;
};

void PrintTo(const ErrnoCase &c, std::ostream *os) { *os << c.name; }

// Above the standard streams, so that a closed stdout stays closed.
int regular_file() {
    char name[] = "/tmp/qel-errno-XXXXXX";
    const int file = mkstemp(name);
    unlink(name);
    const int high = fcntl(file, F_DUPFD, 3);
    close(file);
    return high;
}

const std::vector<ErrnoCase> kErrnoCases{
    {"OpenMissing", [](const char *) { return Open_Serial_Dev("/dev/qel-no-such-port"); }, ENOENT},
    {"StartMissing", [](const char *) { return qel_racecar_init(115200, "/dev/qel-no-such-port"); }, ENOENT},
    {"OpenDirectory", [](const char *) { return Open_Serial_Dev("/tmp"); }, EISDIR},
    {"OpenNull", [](const char *) { return Open_Serial_Dev(nullptr); }, EFAULT},
    {"StartNull", [](const char *) { return qel_racecar_init(115200, nullptr); }, EFAULT},
    {"SettingsOfAFile", [](const char *) { return set_opt(regular_file(), 115200, 8, 'N', 1); }, ENOTTY},
    {"SettingsNotApplied",
     [](const char *path) {
         qel_ip.tcsetattr_errno = EIO;
         return qel_racecar_init(115200, path);
     },
     EIO},
    {"RateRefused",
     [](const char *path) {
         qel_ip.tcsetattr_keep_rate = B9600;
         return qel_racecar_init(460800, path);
     },
     EINVAL},
};

enum class Stdout { Closed, Full };

class ErrnoAcrossConsole : public StartUp,
                           public ::testing::WithParamInterface<std::tuple<ErrnoCase, Stdout>> {};

TEST_P(ErrnoAcrossConsole, IsTheCauseNotTheConsolesOwnFailure) {
    const auto [c, where] = GetParam();
    const char *path = pty_.slave_path();
    const int status = in_child([&, c = c, where = where] {
        // Whatever the test framework wrote goes first, so that the call's
        // own lines are the ones that fail.
        std::fflush(stdout);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        if (where == Stdout::Closed) {
            close(STDOUT_FILENO);
        } else {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, STDOUT_FILENO) != STDOUT_FILENO) return 30;
        }
        errno = 0;
        if (c.call(path) != -1) return 31;
        if (errno != c.err) return 32;
        return std::ferror(stdout) != 0 ? 0 : 33;
    });
    EXPECT_NE(status, 33) << "the console line never failed, so nothing was tested";
    EXPECT_EQ(status, 0) << "errno was not " << std::strerror(c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrnoAcrossConsole,
                         ::testing::Combine(::testing::ValuesIn(kErrnoCases),
                                            ::testing::Values(Stdout::Closed, Stdout::Full)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Stdout::Closed ? "_StdoutClosed"
                                                                               : "_StdoutFull");
                         });

} // namespace
