// SPDX-License-Identifier: MIT
// Line identity, line time and the clock.

#include "line.h"
#include "old_fcntl.h"

#include <array>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace qel {

namespace {

// Every pty master is this device: the multiplexer, 5:2.
constexpr uint64_t kPtmxDevice = (5U << 8) | 2U;

// kcmp's KCMP_FILE: the same open file.
constexpr int kKcmpFile = 0;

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

namespace {

// The kernel's statx record (linux/stat.h), the same on every ABI: its
// times are 64-bit whatever time_t is.
struct KernelTime {
    int64_t tv_sec;
    uint32_t tv_nsec;
    // cppcheck-suppress unusedStructMember
    int32_t reserved;
};

struct KernelStatx {
    uint32_t mask;
    uint32_t blksize;
    uint64_t attributes;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint16_t spare0;
    uint64_t ino;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    KernelTime atime;
    KernelTime btime;
    KernelTime ctime;
    KernelTime mtime;
    uint32_t rdev_major;
    uint32_t rdev_minor;
    uint32_t dev_major;
    uint32_t dev_minor;
    std::array<uint64_t, 14> spare;
};

static_assert(sizeof(KernelStatx) == 256, "the kernel's statx record");
static_assert(offsetof(KernelStatx, ino) == 32 && offsetof(KernelStatx, ctime) == 96 &&
                  offsetof(KernelStatx, rdev_major) == 128,
              "the kernel's statx record");

#if defined(__NR_statx)
constexpr long kStatxCall = __NR_statx;
#else
constexpr long kStatxCall = -1;
#endif
constexpr int kEmptyPath = 0x1000;                          // AT_EMPTY_PATH
constexpr unsigned kStatxWanted = 0x1U | 0x2U | 0x80U | 0x100U; // type, mode, ctime, ino

// The kernel's own dev_t encoding, as fstat reports it.
uint64_t make_dev(uint64_t major, uint64_t minor) {
    return ((major & 0xFFFU) << 8) | ((major & ~0xFFFULL) << 32) | (minor & 0xFFU) | ((minor & ~0xFFULL) << 12);
}

struct Fields {
    uint32_t mode;
    uint64_t rdev;
    uint64_t device;
    uint64_t inode;
    int64_t changed_s;
    int64_t changed_ns;
};

// statx through the system call itself (glibc's wrapper is 2.28): the same
// fields whatever _TIME_BITS and _FILE_OFFSET_BITS the library is built with.
bool by_statx(int number, Fields &f) {
    if (kStatxCall < 0) {
        errno = ENOSYS;
        return false;
    }
    KernelStatx st{};
    if (syscall(kStatxCall, number, "", kEmptyPath, kStatxWanted, &st) != 0) {
        return false;
    }
    f = Fields{st.mode,
               make_dev(st.rdev_major, st.rdev_minor),
               make_dev(st.dev_major, st.dev_minor),
               st.ino,
               st.ctime.tv_sec,
               static_cast<int64_t>(st.ctime.tv_nsec)};
    return true;
}

#if defined(__arm__)
// 32-bit ARM's fstat64 record, the kernel's (asm/stat.h): glibc's struct
// stat64 is another one under 64-bit time.
struct KernelStat64 {
    unsigned long long dev;
    std::array<unsigned char, 4> pad0;
    unsigned long short_ino;
    unsigned int mode;
    unsigned int nlink;
    unsigned long uid;
    unsigned long gid;
    unsigned long long rdev;
    std::array<unsigned char, 4> pad3;
    long long size;
    unsigned long blksize;
    unsigned long long blocks;
    unsigned long atime;
    unsigned long atime_nsec;
    unsigned long mtime;
    unsigned long mtime_nsec;
    unsigned long ctime;
    unsigned long ctime_nsec;
    unsigned long long ino;
};
static_assert(sizeof(KernelStat64) == 104 && offsetof(KernelStat64, ctime) == 88, "ARM's fstat64 record");
#endif

// For a kernel without statx (before 4.11), or one that refuses it:
// fstat through the system call itself, since glibc's own fstat symbol is
// versioned 2.33, which boards with an older glibc cannot load. 32-bit ARM
// keeps the old fstat call for a record too small for today's numbers, so
// there the 64-bit record's call is the one to use, with the kernel's
// layout of it; on 64-bit targets the kernel's record is glibc's struct stat.
bool by_fstat(int number, Fields &f) {
#if defined(__arm__)
    KernelStat64 st{};
    if (syscall(SYS_fstat64, number, &st) != 0) {
        return false;
    }
    f = Fields{st.mode, st.rdev, st.dev, st.ino, static_cast<int64_t>(st.ctime), static_cast<int64_t>(st.ctime_nsec)};
#elif defined(SYS_fstat64)
    struct stat64 st;
    if (syscall(SYS_fstat64, number, &st) != 0) {
        return false;
    }
    f = Fields{st.st_mode, static_cast<uint64_t>(st.st_rdev), static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_ctim.tv_sec),
               static_cast<int64_t>(st.st_ctim.tv_nsec)};
#else
    struct stat st;
    if (syscall(SYS_fstat, number, &st) != 0) {
        return false;
    }
    f = Fields{st.st_mode, static_cast<uint64_t>(st.st_rdev), static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_ctim.tv_sec),
               static_cast<int64_t>(st.st_ctim.tv_nsec)};
#endif
    return true;
}

// Unix 98 pty slaves are majors 136 to 143; the masters are all 5:2.
uint64_t major_of(uint64_t rdev) { return ((rdev >> 8) & 0xFFFU) | ((rdev >> 32) & ~0xFFFULL); }

bool is_pty_slave(uint64_t rdev) { return major_of(rdev) >= 136 && major_of(rdev) <= 143; }

bool is_pty(uint64_t rdev) { return rdev == kPtmxDevice || is_pty_slave(rdev); }

constexpr unsigned long kDevptsMagic = 0x1cd1;

// A pty slave's node in devpts, whose inode goes with its number to the
// next pty that gets it.
bool in_devpts(int number) {
    struct statfs fs;
    return fstatfs(number, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kDevptsMagic;
}

} // namespace

bool identify(int number, LineId &line) {
    Fields f{};
    if (!by_statx(number, f) && (errno == EBADF || !by_fstat(number, f))) {
        return false;
    }
    const bool node = S_ISCHR(f.mode) || S_ISBLK(f.mode);
    // A master's node is ptmx, whose times mark no pty; its number does.
    const bool timed = node && f.rdev != kPtmxDevice;
    line = LineId{node,
                  node && is_pty_slave(f.rdev) && in_devpts(number),
                  node ? f.rdev : 0,
                  f.device,
                  f.inode,
                  timed ? f.changed_s : 0,
                  timed ? f.changed_ns : 0,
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

bool same_open_line(int number, const LineId &now, const LineId &line, int tore, pid_t tore_pid) {
    if (!same_node(now, line)) {
        return false;
    }
    if (!line.reused || same_line(now, line)) {
        return true;
    }
    // A devpts node whose times moved: touched under the line, or made anew
    // for another pty. Under the same number nothing tells which, so it is
    // taken as made anew. Under another number, the descriptor that tore
    // still open on the very same file means the pty never went away, so
    // its number was never given again.
    const pid_t self = getpid();
    if (tore < 0 || (tore == number && tore_pid == self)) {
        return false;
    }
#if defined(__NR_kcmp)
    if (syscall(__NR_kcmp, self, tore_pid, kKcmpFile, number, tore) == 0) {
        return true;
    }
#endif
    // Where kcmp is refused or missing, and tore is this process's own: the
    // very inode, as both descriptors show it now.
    LineId held{};
    return tore_pid == self && tore != number && identify(tore, held) && same_line(held, now);
}

bool same_device(const LineId &a, const LineId &b) {
    if (a.node != b.node) {
        return false;
    }
    if (!a.node || is_pty(a.rdev)) {
        return same_node(a, b);
    }
    return a.rdev == b.rdev;
}

bool reaches(int number, const LineId &line, int tore, pid_t tore_pid) {
    LineId now{};
    return identify(number, now) && same_open_line(number, now, line, tore, tore_pid);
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
