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
    dev_t device;
    ino_t inode;
    dev_t rdev;
    mode_t mode;
};

// fstat through the system call itself: glibc's own fstat symbol is versioned
// 2.33, which boards with an older glibc cannot load. On the 64-bit targets
// the kernel's stat record is glibc's struct stat.
bool identify(int number, FileId &id) {
    struct stat st;
    if (syscall(SYS_fstat, number, &st) != 0) {
        return false;
    }
    id = FileId{st.st_dev, st.st_ino, st.st_rdev, st.st_mode};
    return true;
}

bool same_file(const FileId &a, const FileId &b) { return a.device == b.device && a.inode == b.inode; }

bool is_device_node(const FileId &id) { return S_ISCHR(id.mode) || S_ISBLK(id.mode); }

// Two opens of one device node, by any path, reach the same line.
bool same_device(const FileId &a, const FileId &b) {
    if (is_device_node(a) && is_device_node(b)) {
        return a.rdev == b.rdev;
    }
    return same_file(a, b);
}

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
// another). Either way fd must still hold it and it must still name the file
// we opened, since the application may have closed the number and reused it,
// or moved fd to a port of its own.
void release_replaced(int new_number, const FileId *new_id) {
    if (!g_owned.valid) {
        return;
    }
    if (fd != g_owned.number || new_number == g_owned.number || !still_names(g_owned.number, g_owned.id)) {
        g_owned.valid = false; // not ours to close any more
        return;
    }
    const bool same = new_id != nullptr && same_device(*new_id, g_owned.id);
    if (same || hung_up(g_owned.number)) {
        close(g_owned.number);
        g_owned.valid = false;
    }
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
// Keeping the line in step with the frames
// ---------------------------------------------------------------------------
//
// A UART's output buffer is not a multiple of 8 bytes, so when the
// application sends faster than the line carries, the frame at the buffer's
// edge is taken only in part. Its rest is retried within a short wait; if
// the line has no room by then, the rest is held and goes out first in the
// next call, so the controller never sees half a frame glued to the next
// one, and no call stalls for long.

// All the waiting one call may do for a torn frame's rest.
constexpr long kRestBudgetNs = 1000000;
// Shortest wait between tries: a UART frees room a FIFO's worth at a time.
constexpr long kMinWaitNs = 100000;
// A character on the wire is at most 12 bits: start, 8 data, parity, 2 stop.
constexpr long kBitsPerByte = 12;

struct HeldRest {
    std::size_t len; // 0: nothing held
    int number;
    FileId id;
    std::array<uint8_t, kFrameSize - 1> bytes;
};

HeldRest g_held{};

struct RateBits {
    speed_t code;
    long bits_per_second;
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
long output_bits_per_second(int port) {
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
    return code >= 50 ? static_cast<long>(code) : 9600;
}

long now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

void sleep_until_ns(long when) {
    const timespec at{when / 1000000000L, when % 1000000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

bool is_nonblocking(int port) {
    const int flags = fcntl(port, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

void hold_rest(int port, const uint8_t *rest, std::size_t left) {
    FileId id{};
    if (!identify(port, id)) {
        return;
    }
    g_held.len = left;
    g_held.number = port;
    g_held.id = id;
    std::memcpy(g_held.bytes.data(), rest, left);
}

// The port took part of a frame. Wait the time the line needs for the
// missing bytes and try the rest again, all within one short budget; what
// still does not go is held for the next call. A port the application made
// blocking gets no retry here: a second write could block for good.
// Kept out of line: the normal path should not pay for it.
__attribute__((noinline, cold)) void finish_torn_frame(int port, const uint8_t *rest, std::size_t left) {
    if (is_nonblocking(port)) {
        const long bits_per_second = output_bits_per_second(port);
        const long deadline = now_ns() + kRestBudgetNs;
        for (;;) {
            long wait = static_cast<long>(left) * kBitsPerByte * 1000000000L / bits_per_second;
            if (wait < kMinWaitNs) {
                wait = kMinWaitNs;
            }
            const long start = now_ns();
            if (start >= deadline) {
                break;
            }
            sleep_until_ns(start + wait < deadline ? start + wait : deadline);
            const ssize_t n = write(port, rest, left);
            if (n > 0) {
                rest += n;
                left -= static_cast<std::size_t>(n);
                if (left == 0) {
                    return;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return; // the line is gone; nothing to keep in step with
            }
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

// A rest is held: it goes first, in the same write as this frame. If not all
// of it goes, this frame is dropped whole, because the line's queue is full.
// A rest meant for a descriptor that fd no longer holds is dropped.
__attribute__((noinline, cold)) void write_after_rest(int port, send_buff frame) {
    const std::size_t held = g_held.len;
    if (port != g_held.number || !still_names(port, g_held.id)) {
        g_held.len = 0;
        write_whole(port, frame);
        return;
    }
    std::array<uint8_t, 2 * kFrameSize - 1> out;
    std::memcpy(out.data(), g_held.bytes.data(), held);
    std::memcpy(&out[held], frame.bytes, kFrameSize);
    const ssize_t n = write(port, out.data(), held + kFrameSize);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            g_held.len = 0; // the line is gone
        }
        return;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent < held) {
        std::memmove(g_held.bytes.data(), &g_held.bytes[sent], held - sent);
        g_held.len = held - sent;
        return;
    }
    g_held.len = 0;
    after_short_write(port, frame, static_cast<ssize_t>(sent - held));
}

// The normal path, with nothing held.
inline void write_frame(int port, const send_buff &frame) {
    if (__builtin_expect(static_cast<long>(g_held.len != 0), 0) != 0) {
        write_after_rest(port, frame);
        return;
    }
    write_whole(port, frame);
}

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
    // A start-up replaces the port: a rest held for the old one is void.
    g_held.len = 0;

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
        errno = open_errno;
        return -1;
    }
    g_portless_fd = kPortOpen;
    g_owned = OwnedPort{known, opened, id};
    puts("Open Serial port success! ");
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
    return set_opt(fd, speed, 8, 'N', 1);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the published interface
int set_opt(int tty_fd, int speed, int bits, char parity, int stop) {
    termios oldtio;
    if (tcgetattr(tty_fd, &oldtio) != 0) {
        const int cause = errno;
        perror("SetupSerial 1");
        printf("tcgetattr( fd,&oldtio) -> %d\n", tcgetattr(tty_fd, &oldtio));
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

// Same bytes as printing "%02x " per byte, in one stdio call: one write on
// a terminal, and it still interleaves with the application's own stdout.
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
}
