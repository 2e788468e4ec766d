// SPDX-License-Identifier: MIT
// The console lines are the record of what the car was told: each call's
// lines are written out before it returns, whatever standard output is,
// and a frame costs two writes in all (the frame, then its trace).

#include "qel_racecar_driver.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using qel_test::exit_status_within;
using qel_test::frame_of;
using qel_test::PtyPair;
using qel_test::trace_of;

constexpr const char *kStarted = "Open Serial port success! \nfcntl=0\nset done!\n";

// A regular file for stdout, opened twice: once to become fd 1, once to
// read back (from this process or its parent).
struct StdoutFile {
    int writer = -1;
    int reader = -1;
    StdoutFile() {
        char name[] = "/tmp/qel-stdout-XXXXXX";
        writer = mkstemp(name);
        reader = open(name, O_RDONLY);
        unlink(name);
    }
    ~StdoutFile() {
        close(writer);
        close(reader);
    }
    StdoutFile(const StdoutFile &) = delete;
    StdoutFile &operator=(const StdoutFile &) = delete;
    bool redirect() const {
        std::fflush(stdout);
        if (writer < 0 || reader < 0 || dup2(writer, STDOUT_FILENO) != STDOUT_FILENO) return false;
        // As stdio buffers a file: fully, in 4 KB or more.
        return std::setvbuf(stdout, nullptr, _IOFBF, 8192) == 0;
    }
    std::string contents() const {
        std::string text;
        char chunk[4096];
        ssize_t n;
        lseek(reader, 0, SEEK_SET);
        while ((n = read(reader, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
};

struct Call {
    const char *name;
    std::function<void(const char *pty_path)> run;
    std::string lines;
};

void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

send_buff frame_300_200() {
    send_buff f;
    const qel_test::Bytes bytes = frame_of(300, 200);
    for (std::size_t i = 0; i < 8; ++i) f.bytes[i] = bytes[i];
    return f;
}

int not_a_terminal() {
    const int file = open("/dev/null", O_RDWR);
    const int high = fcntl(file, F_DUPFD, 3);
    close(file);
    return high;
}

class ConsoleLines : public ::testing::TestWithParam<Call> {
protected:
    qel_test::Watchdog watchdog_{30};
    PtyPair pty_;
};

// Read back while the call's process still runs, and before anything else
// flushes: what the file holds then is what a crash right after would leave.
TEST_P(ConsoleLines, AreInAFileBeforeTheCallReturns) {
    const Call c = GetParam();
    const char *path = pty_.slave_path();
    const int status = exit_status_within(10, [&] {
        StdoutFile out;
        if (!out.redirect()) return 10;
        c.run(path);
        const bool whole = out.contents() == c.lines;
        _exit(whole ? 0 : 11); // no exit(): it would flush
    });
    EXPECT_EQ(status, 0) << "the lines were still in stdio's buffer when the call returned";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ConsoleLines,
    ::testing::Values(
        Call{"OpenSerialDev", [](const char *p) { Open_Serial_Dev(p); }, "Open Serial port success! \n"},
        Call{"OpenSerialDevFails", [](const char *) { Open_Serial_Dev("/dev/qel-no-such-port"); },
             "can't not open the Serial port! \n"},
        Call{"StartUp", [](const char *p) { qel_racecar_init(115200, p); }, kStarted},
        Call{"StartUpOnAFile", [](const char *) { qel_racecar_init(115200, "/dev/null"); },
             "Open Serial port success! \nfcntl=0\ntcgetattr( fd,&oldtio) -> -1\n"},
        Call{"SetOpt",
             [](const char *p) {
                 const int port = open(p, O_RDWR | O_NOCTTY | O_NONBLOCK);
                 set_opt(port, 9600, 8, 'N', 1);
             },
             "set done!\n"},
        Call{"SetOptOnAFile", [](const char *) { set_opt(not_a_terminal(), 9600, 8, 'N', 1); },
             "tcgetattr( fd,&oldtio) -> -1\n"},
        Call{"PrintSendBuff", [](const char *) { print_send_buff(frame_300_200()); }, trace_of(frame_of(300, 200))},
        Call{"StartUpAndTenFrames",
             [](const char *p) {
                 qel_racecar_init(115200, p);
                 for (uint16_t i = 0; i < 10; ++i) send_cmd(i, 200);
             },
             [] {
                 std::string all = kStarted;
                 for (uint16_t i = 0; i < 10; ++i) all += trace_of(frame_of(i, 200));
                 return all;
             }()}),
    [](const auto &info) { return std::string(info.param.name); });

// An application that aborts leaves every line it was shown in its log.
TEST_F(ConsoleLines, AnAbortAfterTenFramesLeavesTheirTraces) {
    StdoutFile out;
    const char *path = pty_.slave_path();
    const int status = exit_status_within(10, [&] {
        if (!out.redirect()) return 10;
        qel_racecar_init(115200, path);
        for (uint16_t i = 0; i < 10; ++i) send_cmd(i, 200);
        signal(SIGABRT, SIG_DFL);
        std::abort();
    });
    EXPECT_EQ(status, -3) << "the child was to die of SIGABRT";
    std::string want = kStarted;
    for (uint16_t i = 0; i < 10; ++i) want += trace_of(frame_of(i, 200));
    EXPECT_EQ(out.contents(), want);
}

// The kernel's own count of this process's write system calls, stdio's
// included (they do not pass through an interposed write); -1 if unknown.
long write_syscalls() {
    char text[512];
    const int io = open("/proc/self/io", O_RDONLY);
    if (io < 0) return -1;
    const ssize_t n = read(io, text, sizeof text - 1);
    close(io);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char *at = std::strstr(text, "syscw: ");
    return at != nullptr ? std::strtol(at + 7, nullptr, 10) : -1;
}

enum class Out { File, Pipe, TerminalLineBuffered, TerminalUnbuffered };

void PrintTo(Out o, std::ostream *os) { *os << static_cast<int>(o); }

class WritesPerFrame : public ::testing::TestWithParam<Out> {
protected:
    qel_test::Watchdog watchdog_{30};
    PtyPair line_;
    PtyPair console_;
};

// One write for the frame and one for its trace, whatever stdout is.
TEST_P(WritesPerFrame, AreTwo) {
    const Out where = GetParam();
    const char *line = line_.slave_path();
    const char *terminal = console_.slave_path();
    const int status = exit_status_within(10, [&] {
        std::fflush(stdout);
        int target = -1;
        int pipe_ends[2] = {-1, -1};
        switch (where) {
        case Out::File: {
            char name[] = "/tmp/qel-stdout-XXXXXX";
            target = mkstemp(name);
            unlink(name);
            break;
        }
        case Out::Pipe:
            if (pipe(pipe_ends) != 0) return 10;
            target = pipe_ends[1];
            break;
        case Out::TerminalLineBuffered:
        case Out::TerminalUnbuffered:
            target = open(terminal, O_WRONLY | O_NOCTTY);
            break;
        }
        if (target < 0 || dup2(target, STDOUT_FILENO) != STDOUT_FILENO) return 11;
        const int mode = where == Out::TerminalLineBuffered ? _IOLBF
                         : where == Out::TerminalUnbuffered ? _IONBF
                                                            : _IOFBF;
        std::setvbuf(stdout, nullptr, mode, 8192);
        if (qel_racecar_init(115200, line) != 0) return 12;
        const long before = write_syscalls();
        if (before < 0) return 77;
        send_cmd(300, 200);
        const long writes = write_syscalls() - before;
        return writes == 2 ? 0 : static_cast<int>(20 + writes);
    });
    if (status == 77) GTEST_SKIP() << "no /proc/self/io here to count write system calls";
    EXPECT_EQ(status, 0) << "writes per frame: " << status - 20;
    EXPECT_EQ(line_.read_master(8), frame_of(300, 200));
}

INSTANTIATE_TEST_SUITE_P(Stdout, WritesPerFrame,
                         ::testing::Values(Out::File, Out::Pipe, Out::TerminalLineBuffered, Out::TerminalUnbuffered));

} // namespace
