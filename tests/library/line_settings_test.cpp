// SPDX-License-Identifier: MIT
// set_opt: the record it builds, the rate table, and its failures.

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
#include <tuple>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qel_test::capture_console;
using qel_test::Console;
using qel_test::PtyPair;

// Settings nothing in the library would choose, to show that what the line
// had before plays no part in what set_opt asks for.
void scramble(int port, speed_t rate) {
    // Reading first gives the members not set below, such as c_line and the other control
    // characters, a valid value. A failed ASSERT here leaves this helper but not the calling test,
    // which runs on.
    termios t;
    ASSERT_EQ(tcgetattr(port, &t), 0);
    t.c_iflag = ICRNL | IXON | INPCK | IGNBRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | HUPCL | CREAD;
    // Both are nonzero, so the zeros the tests later read back can't be left over from this state.
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 3;
    cfsetispeed(&t, rate);
    cfsetospeed(&t, rate);
    ASSERT_EQ(tcsetattr(port, TCSANOW, &t), 0);
}

// Gives each test the slave end of a fresh pty, already in the scrambled state, with the
// interposed call record cleared. Tests call configure, then look at the request through asked(),
// at the printed text through console_, and at the kernel's own view through tcgetattr on port_.
class LineSettings : public ::testing::Test {
protected:
    qel_test::Watchdog watchdog_{30}; // a fault that loops fails in seconds
    void SetUp() override {
        // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. O_NONBLOCK
        // lets a read on an empty line return at once instead of hanging.
        port_ = open(pty_.slave_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(port_, 0);
        scramble(port_, B1200);
        // Comes after scramble, which itself calls tcsetattr, so that counts and the last record
        // start with the call under test.
        qel_interpose_reset();
    }
    void TearDown() override {
        // Drops any failure a test has forced, so it can't reach the next one. TearDown also runs
        // when SetUp failed; port_ may then still be -1, and close merely returns an error.
        qel_interpose_reset();
        close(port_);
    }

    // Runs set_opt and returns its result; console goes to console_.
    int configure(int speed, int bits, char parity, int stop) {
        int result = 0;
        // Each call replaces console_, so a test that configures twice sees the text of the second
        // call.
        console_ = capture_console([&] { result = set_opt(port_, speed, bits, parity, stop); });
        return result;
    }
    // This refers to the live record, which the next recorded tcsetattr overwrites. Copy it to
    // keep a request across further calls.
    const termios &asked() const { return qel_ip.tcsetattr_last; }

    PtyPair pty_;
    int port_ = -1;
    Console console_;
};

// The pty hands bytes on in the background: wait until the slave holds them.
void wait_for_input(int port) {
    // Waits up to 400 x 5 ms, about 2 seconds. On a line in canonical mode, as scramble leaves it,
    // Linux counts just finished lines here, so the text a test writes must end in a newline.
    for (int i = 0; i < 400; ++i) {
        int queued = 0;
        if (ioctl(port, TIOCINQ, &queued) == 0 && queued > 0) return;
        usleep(5000);
    }
    FAIL() << "input never reached the slave";
}

// The bits of c_cflag that carry a rate on older glibc. Newer glibc keeps
// the rate apart (and makes speed_t the plain number), so rates are only
// ever compared through cfgetispeed and cfgetospeed.
constexpr tcflag_t kRateBits = CBAUD | CBAUDEX
#ifdef CIBAUD
                               | CIBAUD
#endif
    ;

// Leaves size, parity, stop and control bits, so one expected value holds whether or not c_cflag
// also carries the rate.
tcflag_t framing_of(const termios &t) { return t.c_cflag & ~kRateBits; }

void expect_control_chars_zero(const termios &t) {
    // Covers all NCCS slots, not just VMIN and VTIME. EXPECT lets the loop go on, so one run names
    // each slot that is wrong.
    for (std::size_t i = 0; i < NCCS; ++i) {
        EXPECT_EQ(t.c_cc[i], 0) << "c_cc[" << i << "]";
    }
}

// --- the rate table -----------------------------------------------------------

struct RateCase {
    int speed;
    // The rate set_opt should ask for, which differs from speed for unlisted values: 19200 is
    // paired with B9600.
    speed_t code;
};

// GoogleTest finds this overload by argument type and prints it for a failing parameter in place
// of raw bytes.
void PrintTo(const RateCase &c, std::ostream *os) { *os << "speed " << c.speed; }

class Rates : public LineSettings, public ::testing::WithParamInterface<RateCase> {};

// Checks the request and then the line itself, since a correct record alone doesn't show that the
// rate took effect. The case 1200 expects B9600 although the fixture starts the line at B1200, so
// keeping the old rate would fail.
TEST_P(Rates, AsksForTheTableRateAndTheLineRunsAtIt) {
    const RateCase rc = GetParam();
    ASSERT_EQ(configure(rc.speed, 8, 'N', 1), 0);
    EXPECT_EQ(console_.out, "set done!\n");
    EXPECT_EQ(console_.err, "");

    // The record holds just the last request, so a count of one shows that nothing else was asked
    // for before it.
    EXPECT_EQ(qel_ip.tcsetattr_calls, 1);
    EXPECT_EQ(qel_ip.tcsetattr_last_action, TCSANOW);
    EXPECT_EQ(cfgetispeed(&asked()), rc.code);
    EXPECT_EQ(cfgetospeed(&asked()), rc.code);

    termios now;
    ASSERT_EQ(tcgetattr(port_, &now), 0);
    EXPECT_EQ(cfgetispeed(&now), rc.code);
    EXPECT_EQ(cfgetospeed(&now), rc.code);
}

INSTANTIATE_TEST_SUITE_P(Table, Rates,
                         ::testing::Values(RateCase{2400, B2400}, RateCase{4800, B4800},
                                           RateCase{9600, B9600}, RateCase{38400, B38400},
                                           RateCase{115200, B115200},
                                           RateCase{460800, B460800}));

// Unlisted rates, the common ones included, run silently at 9600.
INSTANTIATE_TEST_SUITE_P(FallBackTo9600, Rates,
                         ::testing::Values(RateCase{19200, B9600}, RateCase{57600, B9600},
                                           RateCase{230400, B9600}, RateCase{0, B9600},
                                           RateCase{-1, B9600}, RateCase{1200, B9600},
                                           RateCase{921600, B9600}));

// --- bits x parity x stop -----------------------------------------------------

struct BitsCase {
    int bits;
    // CS5 is zero on Linux, so a size that sets no bits reads as CS5. That is why 6 and 9 share
    // the expected value of 5.
    tcflag_t size;
};
struct ParityCase {
    char letter;
    tcflag_t cflag;
    // Parity also shows on the input side: even and odd expect INPCK and ISTRIP, while 'x' and
    // '\0' expect the same zeros as 'N'.
    tcflag_t iflag;
};
struct StopCase {
    int stop;
    // CSTOPB is expected for 2 alone; 0, 1 and 3 add no bit.
    tcflag_t cflag;
};

void PrintTo(const BitsCase &c, std::ostream *os) { *os << "bits " << c.bits; }
void PrintTo(const ParityCase &c, std::ostream *os) { *os << "parity '" << c.letter << "'"; }
void PrintTo(const StopCase &c, std::ostream *os) { *os << "stop " << c.stop; }

class Framing : public LineSettings,
                public ::testing::WithParamInterface<std::tuple<BitsCase, ParityCase, StopCase>> {};

// For 7, 'e' and 2, the expected c_cflag is CLOCAL, CREAD, CS7, PARENB and CSTOPB, with INPCK and
// ISTRIP in c_iflag.
TEST_P(Framing, RecordIsBuiltFromZero) {
    const auto [bits, parity, stop] = GetParam();
    ASSERT_EQ(configure(115200, bits.bits, parity.letter, stop.stop), 0);
    EXPECT_EQ(console_.out, "set done!\n");
    EXPECT_EQ(console_.err, "");

    const termios &t = asked();
    // Exact equality also catches stray bits, such as HUPCL from scramble. The request is
    // compared, not the line, because the Linux pty driver forces eight bits and drops PARENB
    // whatever was asked.
    EXPECT_EQ(framing_of(t), CLOCAL | CREAD | bits.size | parity.cflag | stop.cflag);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_iflag, parity.iflag);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_line, 0);
    expect_control_chars_zero(t);
}

// 5 sizes x 8 parity letters x 4 stop values give 160 tests.
INSTANTIATE_TEST_SUITE_P(
    AllCombinations, Framing,
    ::testing::Combine(::testing::Values(BitsCase{5, CS5}, BitsCase{6, CS5}, BitsCase{7, CS7},
                                         BitsCase{8, CS8}, BitsCase{9, CS5}),
                       ::testing::Values(ParityCase{'N', 0, 0}, ParityCase{'n', 0, 0},
                                         ParityCase{'E', PARENB, INPCK | ISTRIP},
                                         ParityCase{'e', PARENB, INPCK | ISTRIP},
                                         ParityCase{'O', PARENB | PARODD, INPCK | ISTRIP},
                                         ParityCase{'o', PARENB | PARODD, INPCK | ISTRIP},
                                         ParityCase{'x', 0, 0}, ParityCase{'\0', 0, 0}),
                       ::testing::Values(StopCase{0, 0}, StopCase{1, 0}, StopCase{2, CSTOPB},
                                         StopCase{3, 0})));

// --- the start-up settings, and independence from what came before ------------

TEST_F(LineSettings, StartUpSettingsAreExactlyRaw8N1) {
    ASSERT_EQ(configure(115200, 8, 'N', 1), 0);
    const termios &t = asked();
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(framing_of(t), static_cast<tcflag_t>(CLOCAL | CREAD | CS8));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_line, 0);
    expect_control_chars_zero(t);

    // What the kernel kept: raw input and output, reads that return at once.
    termios now;
    ASSERT_EQ(tcgetattr(port_, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 0);
}

TEST_F(LineSettings, EarlierSettingsPlayNoPart) {
    ASSERT_EQ(configure(38400, 7, 'E', 2), 0);
    // A copy is needed, because the tcsetattr calls below overwrite the record behind asked().
    const termios first = asked();

    scramble(port_, B4800);
    termios other;
    ASSERT_EQ(tcgetattr(port_, &other), 0);
    // Moves the line away from the scrambled state too: no longer canonical, and without CREAD,
    // parity or the second stop bit.
    other.c_lflag = 0;
    other.c_cflag = CS8 | CLOCAL;
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &other), 0);

    ASSERT_EQ(configure(38400, 7, 'E', 2), 0);
    // Compares whole structs, padding included, so bytes left unset in the record could also make
    // this fail.
    EXPECT_EQ(std::memcmp(&first, &asked(), sizeof first), 0);
}

TEST_F(LineSettings, PendingInputIsDiscardedAndLaterInputArrives) {
    pty_.write_master("stale command\n");
    // Without this wait the old text could arrive after the flush and be taken for later input.
    wait_for_input(port_);
    ASSERT_EQ(configure(115200, 8, 'N', 1), 0);

    char buf[64];
    EXPECT_LE(read(port_, buf, sizeof buf), 0); // raw, VMIN 0: nothing waiting

    pty_.write_master("fresh");
    ssize_t n = -1;
    // Tries for about a second (200 x 5 ms) and stops at the first read that returns data. The
    // text has no newline, so it can arrive only if the line has left canonical mode.
    for (int i = 0; i < 200 && n <= 0; ++i) {
        n = read(port_, buf, sizeof buf);
        if (n <= 0) usleep(5000);
    }
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "fresh");
}

// --- failures -----------------------------------------------------------------

std::string perror_line(const char *what, int err) {
    return std::string(what) + ": " + std::strerror(err) + "\n";
}

TEST_F(LineSettings, FailingApplyReportsComSetErrorAfterTheFlush) {
    pty_.write_master("stale\n");
    wait_for_input(port_);
    // Set after SetUp and the wait, so the forced error meets the tcsetattr inside set_opt and not
    // the one in scramble.
    qel_ip.tcsetattr_errno = EIO;
    EXPECT_EQ(configure(115200, 8, 'N', 1), -1);
    EXPECT_EQ(console_.out, "");
    EXPECT_EQ(console_.err, perror_line("com set error", EIO));

    // The flush came before the failed apply.
    qel_ip.tcsetattr_errno = 0;
    termios raw;
    ASSERT_EQ(tcgetattr(port_, &raw), 0);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps queued input, so this switch can't be what empties the line. An empty read
    // afterwards therefore points to the flush in set_opt.
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &raw), 0);
    char buf[16];
    EXPECT_LE(read(port_, buf, sizeof buf), 0);
}

// A driver that cannot make a rate keeps another, and tcsetattr still
// succeeds: the rate read back decides.
struct Refusal {
    int speed;
    // The rate the line holds instead. It is judged against the rate really asked for: 19200 asks
    // for B9600, so keeping B38400 is a refusal.
    speed_t kept;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << "speed " << r.speed; }

class RefusedRate : public LineSettings, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRate, IsReportedAsComSetErrorAndNotAsDone) {
    qel_ip.tcsetattr_keep_rate = GetParam().kept;
    // Cleared so that the EINVAL below must come from the call.
    errno = 0;
    EXPECT_EQ(configure(GetParam().speed, 8, 'N', 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(console_.out, "");
    EXPECT_EQ(console_.err, perror_line("com set error", EINVAL));

    // The same request on a line that keeps it still succeeds.
    qel_ip.tcsetattr_keep_rate = 0;
    EXPECT_EQ(configure(GetParam().speed, 8, 'N', 1), 0);
    EXPECT_EQ(console_.out, "set done!\n");
}

INSTANTIATE_TEST_SUITE_P(Kept, RefusedRate,
                         ::testing::Values(Refusal{460800, B115200}, Refusal{115200, B9600},
                                           Refusal{2400, B4800}, Refusal{19200, B38400}));

struct NotATerminal {
    const char *name;
    // A function, so the descriptor is opened while its test runs and not when the parameters are
    // registered.
    int (*open_it)();
    int err;
};

int open_regular_file() {
    // mkstemp writes the final name into this array, so it can't be a string literal. After the
    // unlink the file lives until its descriptor is closed.
    char path[] = "/tmp/qel-line-XXXXXX";
    const int file = mkstemp(path);
    unlink(path);
    return file;
}
int open_dev_null() { return open("/dev/null", O_RDWR); }
int closed_number() {
    // High enough that the console capture's own files never take it.
    const int file = open("/dev/null", O_RDONLY);
    // If the descriptor limit doesn't allow 900, dup2 returns -1, which still leads to the
    // expected EBADF.
    const int number = dup2(file, 900);
    close(file);
    close(number);
    return number;
}
int minus_one() { return -1; }

void PrintTo(const NotATerminal &c, std::ostream *os) { *os << c.name; }

class ReadFailure : public ::testing::TestWithParam<NotATerminal> {};

TEST_P(ReadFailure, ReportsSetupSerialAndChangesNothing) {
    const NotATerminal c = GetParam();
    const int target = c.open_it();
    // This suite doesn't use LineSettings, so it must clear the call record itself before
    // counting.
    qel_interpose_reset();
    int result = 0;
    const Console console = capture_console([&] { result = set_opt(target, 115200, 8, 'N', 1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(console.err, perror_line("SetupSerial 1", c.err));
    EXPECT_EQ(console.out, "tcgetattr( fd,&oldtio) -> -1\n");
    EXPECT_EQ(qel_ip.tcsetattr_calls, 0);
    // For ClosedNumber the number is already closed, and this close just fails without effect.
    if (target >= 0) close(target);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReadFailure,
                         ::testing::Values(NotATerminal{"RegularFile", open_regular_file, ENOTTY},
                                           NotATerminal{"DevNull", open_dev_null, ENOTTY},
                                           NotATerminal{"ClosedNumber", closed_number, EBADF},
                                           NotATerminal{"MinusOne", minus_one, EBADF}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
