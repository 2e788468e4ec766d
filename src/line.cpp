// SPDX-License-Identifier: MIT
// Line identity, line time and the clock.

#include "line.h"
#include "old_fcntl.h"

#include <array>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace qel {

namespace {

// Every pty master is this device: the multiplexer, 5:2.
constexpr uint64_t kPtmxDevice = (5U << 8) | 2U;

constexpr int64_t kNsPerSecond = 1000000000;
// Shortest wait between tries: a UART frees room a FIFO's worth at a time.
constexpr int64_t kMinWaitNs = 100000;
// A character on the wire is at most 12 bits: start, 8 data, parity, 2 stop.
constexpr int64_t kBitsPerByte = 12;

struct RateBits {
    speed_t code;
    int64_t bits_per_second;
};

constexpr std::array<RateBits, 25> kRateBits{{
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1500000, 1500000},
    {B2000000, 2000000},
}};

} // namespace

// fstat through the system call itself: glibc's own fstat symbol is versioned
// 2.33, which boards with an older glibc cannot load. 32-bit ABIs keep the
// old fstat call for a record too small for today's numbers, so there the
// 64-bit record's call is the one to use; on 64-bit targets the kernel's
// record is glibc's struct stat.
bool identify(int number, LineId &line) {
#if defined(SYS_fstat64)
    struct stat64 st;
    if (syscall(SYS_fstat64, number, &st) != 0) {
        return false;
    }
#else
    struct stat st;
    if (syscall(SYS_fstat, number, &st) != 0) {
        return false;
    }
#endif
    const bool node = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    line = LineId{node,
                  node ? static_cast<uint64_t>(st.st_rdev) : 0,
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino),
                  node ? static_cast<int64_t>(st.st_ctim.tv_sec) : 0,
                  node ? static_cast<int64_t>(st.st_ctim.tv_nsec) : 0,
                  -1};
    if (node && line.rdev == kPtmxDevice) {
        unsigned int pty = 0;
        if (ioctl(number, TIOCGPTN, &pty) == 0) {
            line.pty = static_cast<int32_t>(pty);
        }
    }
    return true;
}

bool same_node(const LineId &a, const LineId &b) {
    return a.node == b.node && a.rdev == b.rdev && a.device == b.device && a.inode == b.inode && a.pty == b.pty;
}

bool same_line(const LineId &a, const LineId &b) {
    return same_node(a, b) && a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

namespace {

// Unix 98 pty slaves are majors 136 to 143; the masters are all 5:2.
bool is_pty(uint64_t rdev) {
    const uint64_t major = ((rdev >> 8) & 0xFFFU) | ((rdev >> 32) & ~0xFFFULL);
    return rdev == kPtmxDevice || (major >= 136 && major <= 143);
}

} // namespace

bool same_device(const LineId &a, const LineId &b) {
    if (a.node != b.node) {
        return false;
    }
    if (!a.node || is_pty(a.rdev)) {
        return same_node(a, b);
    }
    return a.rdev == b.rdev;
}

bool reaches(int number, const LineId &line) {
    LineId now{};
    return identify(number, now) && same_line(now, line);
}

bool still_names(int number, const LineId &line) {
    LineId now{};
    return identify(number, now) && same_node(now, line);
}

bool hung_up(int number) {
    pollfd pfd{number, 0, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void sleep_until_ns(int64_t when) {
    timespec at;
    at.tv_sec = static_cast<time_t>(when / kNsPerSecond);
    at.tv_nsec = static_cast<long>(when % kNsPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// A rate code outside the list is taken as the number itself (glibc's newer
// speed_t is the plain rate), and anything unreadable as 9600, which only
// makes the wait longer.
int64_t output_bits_per_second(int port) {
    termios tio;
    if (tcgetattr(port, &tio) != 0) {
        return 9600;
    }
    const speed_t code = cfgetospeed(&tio);
    for (const RateBits &entry : kRateBits) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.code == code) {
            return entry.bits_per_second;
        }
    }
    return code >= 50 ? static_cast<int64_t>(code) : 9600;
}

int64_t line_time_ns(std::size_t len, int64_t bits_per_second) {
    const int64_t t = static_cast<int64_t>(len) * kBitsPerByte * kNsPerSecond / bits_per_second;
    return t < kMinWaitNs ? kMinWaitNs : t;
}

bool is_nonblocking(int port) {
    const int flags = fcntl(port, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

} // namespace qel
