// SPDX-License-Identifier: MIT
// libqel_driver: serial-line driver for the QEL race car controller.
//
// Two jobs: start the port (open, non-blocking, raw 8N1 at a rate from a
// fixed table) and send 8-byte command frames, tracing each on stdout.
// Runtime needs are libc only, at symbol versions no newer than glibc 2.17:
// no exceptions, RTTI, iostreams or heap.

#include "qel_racecar_driver.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

// On 32-bit ARM, glibc 2.28 made a new default fcntl for 64-bit file locks,
// which the library never takes. The first one serves every command used
// here, and loads on the oldest boards.
#if defined(__arm__) && defined(__GLIBC__)
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
#endif

// ---------------------------------------------------------------------------
// Exported data
// ---------------------------------------------------------------------------

int32_t fd = 0;

// Never read or written here; they exist so that programs naming them link.
alignas(8) uint64_t ptr = 0;
alignas(8) uint64_t pl = 0;
alignas(8) uint64_t ps0 = 0;
alignas(8) uint64_t ps1 = 0;

namespace {

static_assert(sizeof(fd) == 4, "fd is a signed 32-bit integer");
static_assert(sizeof(ptr) == 8 && alignof(uint64_t) == 8, "reserved objects are 8 bytes, 8-aligned");

// ---------------------------------------------------------------------------
// Line settings
// ---------------------------------------------------------------------------

struct BaudCode {
    int speed;
    speed_t code;
};

// The only rates the line runs at; anything else runs at kFallbackRate.
constexpr std::array<BaudCode, 6> kBaudTable{{
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {38400, B38400},
    {115200, B115200},
    {460800, B460800},
}};
constexpr speed_t kFallbackRate = B9600;

constexpr speed_t baud_code(int speed) {
    // A plain loop: std::find_if is not constexpr before C++20.
    for (const BaudCode &entry : kBaudTable) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.speed == speed) {
            return entry.code;
        }
    }
    return kFallbackRate;
}

static_assert(baud_code(115200) == B115200, "table lookup");
static_assert(baud_code(19200) == B9600, "unlisted rates fall back to 9600");

// Builds the whole record from zero, so whatever the descriptor had before
// plays no part: raw input and output, no echo, no signals, reads return at
// once. Unknown sizes, parities and stop counts fall through silently.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): mirrors set_opt's fixed interface
termios build_line_settings(speed_t code, int bits, char parity, int stop) {
    termios tio;
    std::memset(&tio, 0, sizeof tio);

    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);

    switch (bits) {
    case 7:
        tio.c_cflag |= CS7;
        break;
    case 8:
        tio.c_cflag |= CS8;
        break;
    default: // size field stays zero: CS5
        break;
    }

    switch (parity) {
    case 'O':
    case 'o':
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK | ISTRIP;
        break;
    case 'E':
    case 'e':
        tio.c_iflag |= INPCK | ISTRIP;
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    case 'N':
    case 'n':
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        break;
    default:
        break;
    }

    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);

    if (stop == 2) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }

    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    return tio;
}

// Reported the way perror reports, with errno left at the cause for the
// caller even if writing the message fails.
int report_set_error(int cause) {
    errno = cause;
    perror("com set error");
    errno = cause;
    return -1;
}

// ---------------------------------------------------------------------------
// Which file a descriptor names
// ---------------------------------------------------------------------------

struct FileId {
    uint64_t device;
    uint64_t inode;
    uint64_t rdev;
    uint32_t mode;
};

// fstat through the system call itself: glibc's own fstat symbol is versioned
// 2.33, which boards with an older glibc cannot load. 32-bit ABIs keep the
// old fstat call for a record too small for today's numbers, so there the
// 64-bit record's call is the one to use; on 64-bit targets the kernel's
// record is glibc's struct stat.
bool identify(int number, FileId &id) {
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
    id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<uint64_t>(st.st_rdev), static_cast<uint32_t>(st.st_mode)};
    return true;
}

bool same_file(const FileId &a, const FileId &b) { return a.device == b.device && a.inode == b.inode; }

bool is_device_node(const FileId &id) { return S_ISCHR(id.mode) || S_ISBLK(id.mode); }

// The line a file reaches: a device node's number, whatever path or node
// opened it; anything else is its own file.
struct LineKey {
    bool node;
    uint64_t first;
    uint64_t second;
};

LineKey line_of(const FileId &id) {
    if (is_device_node(id)) {
        return LineKey{true, id.rdev, 0};
    }
    return LineKey{false, id.device, id.inode};
}

bool same_line(const LineKey &a, const LineKey &b) {
    return a.node == b.node && a.first == b.first && a.second == b.second;
}

// Two opens of one device node, by any path, reach the same line.
bool same_device(const FileId &a, const FileId &b) { return same_line(line_of(a), line_of(b)); }

// True while number is still open on the file id describes.
bool still_names(int number, const FileId &id) {
    FileId now{};
    return identify(number, now) && same_file(now, id);
}

// A line whose far end has gone (an unplugged adapter, a pty whose master
// was closed) reports POLLHUP or POLLERR whatever events are asked for.
bool hung_up(int number) {
    pollfd pfd{number, 0, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

// ---------------------------------------------------------------------------
// Wire format
// ---------------------------------------------------------------------------

constexpr uint8_t kLead = 0x00;
constexpr uint8_t kHead = 0xAA;
constexpr uint8_t kTail = 0x55;

constexpr std::size_t kOffLead = 0;
constexpr std::size_t kOffHead = 1;
constexpr std::size_t kOffValueA = 2; // low byte first
constexpr std::size_t kOffValueB = 4; // low byte first
constexpr std::size_t kOffCheck = 6;
constexpr std::size_t kOffTail = 7;
constexpr std::size_t kFrameSize = 8;

static_assert(sizeof(send_buff) == kFrameSize, "a frame is exactly 8 bytes");
static_assert(sizeof(send_buff::bytes) == sizeof(send_buff::word), "bytes overlay the 64-bit unit");

// ---------------------------------------------------------------------------
// Torn frames' rests, kept per line
// ---------------------------------------------------------------------------
//
// A UART's output buffer is not a multiple of 8 bytes, so when the
// application sends faster than the line carries, the frame at the buffer's
// edge is taken only in part. Half a frame on the line followed by the next
// frame reads as a command nobody sent, so the rest must follow before
// anything else goes on that line: it is retried within a short wait, and
// what still does not go is held for the line (not for a descriptor number,
// which a re-open or the application may change) and goes first in the next
// frame for that line, or at exit.

constexpr std::size_t kHeldLines = 8;

struct HeldRest {
    std::size_t len; // 0: the slot is free
    LineKey line;
    int number; // the descriptor the rest was last meant to go through
    pid_t owner; // the process that tore the frame: a child's exit leaves it alone
    std::array<uint8_t, kFrameSize - 1> bytes;
};

std::array<HeldRest, kHeldLines> g_held{};
std::size_t g_held_count = 0; // slots in use

// True while the descriptor the rest was meant for still reaches its line.
bool still_reaches(const HeldRest &h) {
    FileId id{};
    return identify(h.number, id) && same_line(line_of(id), h.line);
}

HeldRest *held_for(const LineKey &line) {
    for (HeldRest &h : g_held) {
        // cppcheck-suppress useStlAlgorithm
        if (h.len != 0 && same_line(h.line, line)) {
            return &h;
        }
    }
    return nullptr;
}

void drop(HeldRest &h) {
    h.len = 0;
    --g_held_count;
}

void drop_line(const LineKey &line) {
    HeldRest *h = held_for(line);
    if (h != nullptr) {
        drop(*h);
    }
}

// ---------------------------------------------------------------------------
// Line time
// ---------------------------------------------------------------------------

// All the waiting one call may do for a torn frame's rest, after its first
// retry.
constexpr int64_t kRestBudgetNs = 1000000;
// All the waiting the held rests may cost at exit, or a rest that finds the
// table full.
constexpr int64_t kLastChanceNs = 100000000;
// Shortest wait between tries: a UART frees room a FIFO's worth at a time.
constexpr int64_t kMinWaitNs = 100000;
// A character on the wire is at most 12 bits: start, 8 data, parity, 2 stop.
constexpr int64_t kBitsPerByte = 12;
constexpr int64_t kNsPerSecond = 1000000000;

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

// The port's output rate in bits per second. A rate code outside the list is
// taken as the number itself (glibc's newer speed_t is the plain rate), and
// anything unreadable as 9600, which only makes the wait longer.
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

// The time the line needs to carry len bytes, and never less than a
// FIFO's turn.
int64_t line_time_ns(std::size_t len, int64_t bits_per_second) {
    const int64_t t = static_cast<int64_t>(len) * kBitsPerByte * kNsPerSecond / bits_per_second;
    return t < kMinWaitNs ? kMinWaitNs : t;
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

bool is_nonblocking(int port) {
    const int flags = fcntl(port, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

bool refused_for_now(int err) { return err == EAGAIN || err == EINTR; }

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// What became of bytes given to the line.
enum class Outcome {
    Sent,    // all of them
    Pending, // some are left, and the line may take them later
    Gone,    // the line failed: nothing more will go
};

// Tries to get the len bytes at rest onto the line by deadline, sleeping
// the line's time (at bits_per_second) between tries, so it never spins. A blocking port is
// written only once poll has found room, so no write can block past the
// deadline.
// Leaves rest and len at what is left.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor, then its line's rate
Outcome send_until(int port, int64_t bits_per_second, const uint8_t *&rest, std::size_t &len, int64_t deadline) {
    const bool blocking = !is_nonblocking(port);
    for (;;) {
        if (blocking) {
            const int64_t left_ns = deadline - now_ns();
            pollfd pfd{port, POLLOUT, 0};
            const int wait_ms = left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0;
            if (poll(&pfd, 1, wait_ms) != 1 || (pfd.revents & POLLOUT) == 0) {
                return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Outcome::Gone : Outcome::Pending;
            }
        }
        const ssize_t n = write(port, rest, len);
        if (n > 0) {
            rest += n;
            len -= static_cast<std::size_t>(n);
            if (len == 0) {
                return Outcome::Sent;
            }
        } else if (n < 0 && !refused_for_now(errno)) {
            return Outcome::Gone;
        }
        const int64_t now = now_ns();
        if (now >= deadline) {
            return Outcome::Pending;
        }
        const int64_t next = now + line_time_ns(len, bits_per_second);
        sleep_until_ns(next < deadline ? next : deadline);
    }
}

// A free slot. When all are taken, one whose descriptor no longer reaches
// its line is given up: that rest was waiting for a line nobody writes to.
HeldRest *free_slot() {
    for (HeldRest &h : g_held) {
        // cppcheck-suppress useStlAlgorithm
        if (h.len == 0) {
            return &h;
        }
    }
    for (HeldRest &h : g_held) {
        // cppcheck-suppress useStlAlgorithm
        if (!still_reaches(h)) {
            drop(h);
            return &h;
        }
    }
    return nullptr;
}

// Keeps what did not go for its line. A rest that finds every slot taken
// by a live line gets the last-chance wait instead; if even that is not
// enough, it is lost, and the half frame before it stays on the line.
void hold_rest(int port, const uint8_t *rest, std::size_t left) {
    FileId id{};
    if (!identify(port, id)) {
        return;
    }
    HeldRest *h = free_slot();
    if (h != nullptr) {
        h->len = left;
        h->line = line_of(id);
        h->number = port;
        h->owner = getpid();
        std::memcpy(h->bytes.data(), rest, left);
        ++g_held_count;
        return;
    }
    (void)send_until(port, output_bits_per_second(port), rest, left, now_ns() + kLastChanceNs);
}

// The port took part of a frame. Wait the time the line needs for the
// missing bytes and try the rest again, always at least once; further tries
// share one short budget, and what still does not go is held. A port the
// application made blocking gets no retry here: a second write could block
// for good.
// Kept out of line: the normal path should not pay for it.
__attribute__((noinline, cold)) void finish_torn_frame(int port, const uint8_t *rest, std::size_t left) {
    if (is_nonblocking(port)) {
        const int64_t start = now_ns();
        const int64_t bits_per_second = output_bits_per_second(port);
        const int64_t first = line_time_ns(left, bits_per_second);
        sleep_until_ns(start + (first < kRestBudgetNs ? first : kRestBudgetNs));
        if (send_until(port, bits_per_second, rest, left, start + kRestBudgetNs) != Outcome::Pending) {
            return; // sent, or the line is gone and there is nothing to keep in step with
        }
    }
    hold_rest(port, rest, left);
}

// What goes out after a first write that did not take the whole frame:
// nothing if it took none (the frame is dropped whole), the rest otherwise.
__attribute__((noinline, cold)) void after_short_write(int port, send_buff frame, ssize_t sent) {
    if (sent > 0 && static_cast<std::size_t>(sent) < kFrameSize) {
        const auto taken = static_cast<std::size_t>(sent);
        finish_torn_frame(port, &frame.bytes[taken], kFrameSize - taken);
    }
}

// One write, and its failure dropped: a frame the port refuses outright
// (output buffer full, or a signal) is dropped whole, since a stale command
// is worth nothing and the next one follows.
inline void write_whole(int port, const send_buff &frame) {
    const ssize_t n = write(port, frame.bytes, kFrameSize);
    if (__builtin_expect(static_cast<long>(n != static_cast<ssize_t>(kFrameSize)), 0) != 0) {
        after_short_write(port, frame, n);
    }
}

// Some line has a rest held. If it is this port's line, the rest goes
// first, in the same write as this frame; if not all of it goes, this frame
// is dropped whole, because the line's queue is full.
__attribute__((noinline, cold)) void write_after_rest(int port, send_buff frame) {
    FileId id{};
    HeldRest *h = identify(port, id) ? held_for(line_of(id)) : nullptr;
    if (h == nullptr) {
        write_whole(port, frame);
        return;
    }
    h->number = port;
    const std::size_t held = h->len;
    std::array<uint8_t, 2 * kFrameSize - 1> out;
    std::memcpy(out.data(), h->bytes.data(), held);
    std::memcpy(&out[held], frame.bytes, kFrameSize);
    const ssize_t n = write(port, out.data(), held + kFrameSize);
    if (n < 0) {
        if (!refused_for_now(errno)) {
            drop(*h); // the line is gone
        }
        return;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent < held) {
        std::memmove(h->bytes.data(), &h->bytes[sent], held - sent);
        h->len = held - sent;
        return;
    }
    drop(*h);
    after_short_write(port, frame, static_cast<ssize_t>(sent - held));
}

// The normal path, with nothing held.
inline void write_frame(int port, const send_buff &frame) {
    if (__builtin_expect(static_cast<long>(g_held_count != 0), 0) != 0) {
        write_after_rest(port, frame);
        return;
    }
    write_whole(port, frame);
}

// At a normal exit (and when the library is unloaded) the held rests go
// out, each through the descriptor it was meant for if that still reaches
// its line, within one bound for them all, so that the controller and the
// next run do not start on half a frame. A forked child's exit leaves the
// rests its parent tore to the parent, which will still send them.
__attribute__((destructor)) void send_held_rests() {
    if (g_held_count == 0) {
        return;
    }
    const int saved_errno = errno;
    const pid_t me = getpid();
    const int64_t deadline = now_ns() + kLastChanceNs;
    for (HeldRest &h : g_held) {
        if (h.len == 0) {
            continue;
        }
        if (h.owner == me && still_reaches(h)) {
            const uint8_t *rest = h.bytes.data();
            std::size_t left = h.len;
            (void)send_until(h.number, output_bits_per_second(h.number), rest, left, deadline);
        }
        drop(h);
    }
    errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The port this library opened
// ---------------------------------------------------------------------------

// What Open_Serial_Dev opened last, so that a re-open can release it.
struct OwnedPort {
    bool valid;
    int number;
    FileId id;
};

OwnedPort g_owned{};

// What fd holds while the library has left no port there: 0 from load, -1
// after a failed open. send_cmd writes nothing while fd still holds it. Once
// a port is open no descriptor can match, so whatever the application
// stores in fd is written to.
constexpr int kPortOpen = INT_MIN;
int g_portless_fd = 0;

// A re-open releases the previous port only when it can be of no more use:
// the new open reached the same device, or the old line has hung up (its
// name would otherwise stay taken, and a replugged adapter comes back under
// another). Either way fd must still hold it (or hold the -1 that our own
// failed open left there since), and it must still name the file we opened,
// since the application may have closed the number and reused it, or moved
// fd to a port of its own. A line that hung up takes its held rest with it.
void release_replaced(int new_number, const FileId *new_id) {
    if (!g_owned.valid) {
        return;
    }
    const bool fd_holds_it = fd == g_owned.number || (fd == -1 && g_portless_fd == -1);
    if (!fd_holds_it || new_number == g_owned.number || !still_names(g_owned.number, g_owned.id)) {
        g_owned.valid = false; // not ours to close any more
        return;
    }
    if (hung_up(g_owned.number)) {
        drop_line(line_of(g_owned.id));
    } else if (new_id == nullptr || !same_device(*new_id, g_owned.id)) {
        return;
    }
    close(g_owned.number);
    g_owned.valid = false;
}

// A process started with its standard streams closed gets the port as 0, 1
// or 2, and its console output would then go down the line to the car.
// Moves the port above them; -1 (errno set) if that cannot be done.
int above_standard_streams(int number) {
    if (number < 0 || number > STDERR_FILENO) {
        return number;
    }
    const int moved = fcntl(number, F_DUPFD, STDERR_FILENO + 1);
    const int err = errno;
    close(number);
    errno = err;
    return moved;
}

// Each call's console lines are out before it returns, whatever stdout is:
// the trace is the record of what the car was told. A console that fails
// leaves its errno, as any stdio call does; a call that fails sets errno
// to its own cause after its lines.
void flush_console() { (void)fflush(stdout); }

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

constexpr char kTraceTitle[] = "the send buff is:\n";
constexpr std::size_t kTitleLen = sizeof kTraceTitle - 1;
constexpr std::size_t kHexLen = kFrameSize * 3 + 1; // "xx " per byte, then '\n'
constexpr std::size_t kRuleLen = 76 + 1;            // tildes, then '\n'
constexpr std::size_t kTraceLen = kTitleLen + kHexLen + kRuleLen;

using TraceText = std::array<char, kTraceLen>;

// "%02x" of every byte value, looked up instead of formatted.
using HexPairs = std::array<std::array<char, 2>, 256>;

constexpr HexPairs make_hex_pairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    HexPairs pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) {
        pairs[v][0] = kDigits[v >> 4];
        pairs[v][1] = kDigits[v & 0x0F];
    }
    return pairs;
}

constexpr HexPairs kHexPairs = make_hex_pairs();
static_assert(kHexPairs[0xF5][0] == 'f' && kHexPairs[0xF5][1] == '5', "lower-case hex");

constexpr std::size_t hex_cell(std::size_t offset) { return kTitleLen + 3 * offset; }

// The trace with every byte "00".
constexpr TraceText make_trace_template() {
    TraceText t{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kTitleLen; ++i) {
        t[at++] = kTraceTitle[i];
    }
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        t[at++] = '0';
        t[at++] = '0';
        t[at++] = ' ';
    }
    t[at++] = '\n';
    for (std::size_t i = 0; i + 1 < kRuleLen; ++i) {
        t[at++] = '~';
    }
    t[at++] = '\n';
    return t;
}

constexpr TraceText kTraceTemplate = make_trace_template();
static_assert(kTraceTemplate[kTraceLen - 1] == '\n' && kTraceTemplate[kTraceLen - 2] == '~',
              "trace ends with the rule");
static_assert(kTraceTemplate[hex_cell(1) - 1] == ' ' && kTraceTemplate[kTitleLen + kHexLen - 2] == ' ',
              "every byte is followed by a blank");

// Each thread's trace, formatted once: a frame rewrites only its 16 digits.
// Initial-exec keeps the access to two instructions; 120 bytes fit easily in
// the static TLS that glibc keeps for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local TraceText t_trace = kTraceTemplate;

} // namespace

// ---------------------------------------------------------------------------
// Port start-up
// ---------------------------------------------------------------------------

int Open_Serial_Dev(const char *dev) {
    // The new descriptor is opened before the old one is released, so a
    // re-open of the same device never drops the line in between.
    int opened = -1;
    if (dev != nullptr) {
        opened = above_standard_streams(open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK));
    } else {
        errno = EFAULT;
    }
    const int open_errno = errno; // the caller learns why the open failed from errno

    FileId id{};
    const bool known = opened >= 0 && identify(opened, id);
    release_replaced(opened, known ? &id : nullptr);
    fd = opened;
    if (opened == -1) {
        g_portless_fd = -1;
        puts("can't not open the Serial port! ");
        flush_console();
        errno = open_errno;
        return -1;
    }
    g_portless_fd = kPortOpen;
    g_owned = OwnedPort{known, opened, id};
    // A rest held for this line now goes through the new descriptor.
    HeldRest *held = known && g_held_count != 0 ? held_for(line_of(id)) : nullptr;
    if (held != nullptr) {
        held->number = opened;
    }
    puts("Open Serial port success! ");
    flush_console();
    return 1;
}

int qel_racecar_init(int speed, const char *dev) {
    if (Open_Serial_Dev(dev) == -1) {
        return -1;
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        puts("fcntl failed");
    } else {
        printf("fcntl=%d\n", fcntl(fd, F_SETFL, O_NONBLOCK));
    }
    flush_console(); // before set_opt's own lines, on either stream
    return set_opt(fd, speed, 8, 'N', 1);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the published interface
int set_opt(int tty_fd, int speed, int bits, char parity, int stop) {
    termios oldtio;
    if (tcgetattr(tty_fd, &oldtio) != 0) {
        const int cause = errno;
        perror("SetupSerial 1");
        printf("tcgetattr( fd,&oldtio) -> %d\n", tcgetattr(tty_fd, &oldtio));
        flush_console();
        errno = cause;
        return -1;
    }

    const speed_t code = baud_code(speed);
    const termios newtio = build_line_settings(code, bits, parity, stop);
    tcflush(tty_fd, TCIFLUSH);
    if (tcsetattr(tty_fd, TCSANOW, &newtio) != 0) {
        return report_set_error(errno);
    }
    // tcsetattr succeeds when any part of the request took; a driver that
    // cannot make the rate keeps another, and the controller would read
    // nothing but garbage. Only the rates are compared: a pty and some
    // drivers force the character size and parity.
    termios now;
    if (tcgetattr(tty_fd, &now) != 0) {
        return report_set_error(errno);
    }
    if (cfgetospeed(&now) != code || cfgetispeed(&now) != code) {
        return report_set_error(EINVAL);
    }
    puts("set done!");
    flush_console();
    return 0;
}

// ---------------------------------------------------------------------------
// Command frames
// ---------------------------------------------------------------------------

uint8_t check_uint(uint16_t value) { return static_cast<uint8_t>((value & 0xFFU) + (value >> 8)); }

uint8_t send_cmd(uint16_t value_a, uint16_t value_b) {
    send_buff frame;
    frame.bytes[kOffLead] = kLead;
    frame.bytes[kOffHead] = kHead;
    frame.bytes[kOffValueA] = static_cast<uint8_t>(value_a & 0xFFU);
    frame.bytes[kOffValueA + 1] = static_cast<uint8_t>(value_a >> 8);
    frame.bytes[kOffValueB] = static_cast<uint8_t>(value_b & 0xFFU);
    frame.bytes[kOffValueB + 1] = static_cast<uint8_t>(value_b >> 8);
    // Both shares through the exported names, so an application's own
    // check_uint and print_send_buff are the ones used.
    const auto check = static_cast<uint8_t>(check_uint(value_a) + check_uint(value_b));
    frame.bytes[kOffCheck] = check;
    frame.bytes[kOffTail] = kTail;

    const int port = fd;
    if (port != g_portless_fd) {
        write_frame(port, frame);
    }
    print_send_buff(frame);
    return check;
}

// Same bytes as printing "%02x " per byte, in one stdio call, and flushed:
// one write whatever stdout is, and it still interleaves in order with the
// application's own stdout.
void print_send_buff(send_buff frame) {
    TraceText &text = t_trace;
    // Read the bytes back from memory: one load each, where picking them out
    // of the register the frame arrives in takes three.
    asm("" : "+m"(frame));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        std::memcpy(text.data() + hex_cell(i), kHexPairs[frame.bytes[i]].data(), 2);
    }
    // The trace is best effort: a closed or full stdout must not stop a frame.
    (void)fwrite(text.data(), 1, text.size(), stdout);
    flush_console();
}
