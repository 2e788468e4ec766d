// libqel_driver: serial-line driver for the QEL race car controller.
//
// Two jobs: start the port (open, non-blocking, raw 8N1 at a rate from a
// fixed table) and send 8-byte command frames, tracing each on stdout.
// Runtime needs are libc only: no exceptions, RTTI, iostreams or heap.

#include "qel_racecar_driver.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
termios build_line_settings(int speed, int bits, char parity, int stop) {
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

    const speed_t code = baud_code(speed);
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

// ---------------------------------------------------------------------------
// The port this library opened
// ---------------------------------------------------------------------------

// What Open_Serial_Dev opened last, so that a re-open can release it and
// send_cmd can tell a real port from the 0 that fd holds at load.
struct OwnedPort {
    bool valid;
    int number;
    dev_t device;
    ino_t inode;
};

OwnedPort g_owned{};

bool still_names(const OwnedPort &port) {
    struct stat st;
    return fstat(port.number, &st) == 0 && st.st_dev == port.device && st.st_ino == port.inode;
}

// Close the descriptor a re-open replaces, but only while fd still holds it
// and it still names the file we opened: the application may have closed it
// and reused the number for something of its own.
void release_replaced(int new_number) {
    if (g_owned.valid && fd == g_owned.number && g_owned.number != new_number &&
        still_names(g_owned)) {
        close(g_owned.number);
    }
    g_owned.valid = false;
}

void remember_opened(int number) {
    struct stat st;
    if (number >= 0 && fstat(number, &st) == 0) {
        g_owned = OwnedPort{true, number, st.st_dev, st.st_ino};
    }
}

// fd is 0 at load (standard input) and -1 after a failed open: neither is a
// port unless we opened it ourselves.
bool port_is_open() {
    if (fd > 0) {
        return true;
    }
    return fd == 0 && g_owned.valid && g_owned.number == 0;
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

// A partial write is finished within this bound; a UART drains 8 bytes in
// under 33 ms even at 2400 baud.
constexpr long kTornFrameBudgetMs = 50;

long elapsed_ms(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// The port took part of a frame: write the rest as room appears, so the
// controller never sees half a frame glued to the next one.
// Kept out of line: the normal path should not pay for it.
__attribute__((noinline, cold)) void finish_torn_frame(int port, const uint8_t *rest,
                                                       std::size_t left) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (left > 0) {
        const long remaining = kTornFrameBudgetMs - elapsed_ms(start);
        if (remaining <= 0) {
            return;
        }
        pollfd pfd{port, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (pfd.revents & POLLOUT) == 0) {
            return; // timed out, or the line is gone
        }
        const ssize_t n = write(port, rest, left);
        if (n > 0) {
            rest += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// One write on the normal path. A frame the port refuses outright (output
// buffer full) is dropped whole: a stale command is worth nothing, and the
// next one follows.
void write_frame(int port, const send_buff &frame) {
    ssize_t n;
    do {
        n = write(port, frame.bytes, kFrameSize);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<std::size_t>(n) < kFrameSize) {
        finish_torn_frame(port, frame.bytes + n, kFrameSize - static_cast<std::size_t>(n));
    }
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

// The trace with every byte "00"; a command's template also has its fixed
// lead, head and tail already in place.
constexpr TraceText make_trace_template(bool fixed_bytes) {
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
    if (fixed_bytes) {
        const std::size_t offsets[] = {kOffLead, kOffHead, kOffTail};
        const uint8_t values[] = {kLead, kHead, kTail};
        for (std::size_t i = 0; i < 3; ++i) {
            t[hex_cell(offsets[i])] = kHexPairs[values[i]][0];
            t[hex_cell(offsets[i]) + 1] = kHexPairs[values[i]][1];
        }
    }
    return t;
}

constexpr TraceText kTraceTemplate = make_trace_template(false);
constexpr TraceText kCommandTraceTemplate = make_trace_template(true);
static_assert(kTraceTemplate[kTraceLen - 1] == '\n' && kTraceTemplate[kTraceLen - 2] == '~',
              "trace ends with the rule");
static_assert(kCommandTraceTemplate[hex_cell(kOffHead)] == 'a' &&
                  kCommandTraceTemplate[hex_cell(kOffTail) + 1] == '5',
              "fixed bytes are pre-formatted");

// Same bytes as printing "%02x " per byte: the template, with the bytes in
// [first, last) filled in.
void format_trace(const send_buff &frame, const TraceText &base, std::size_t first,
                  std::size_t last, TraceText &out) {
    out = base;
#pragma GCC unroll 8
    for (std::size_t i = first; i < last; ++i) {
        std::memcpy(out.data() + hex_cell(i), kHexPairs[frame.bytes[i]].data(), 2);
    }
}

// The whole trace in one stdio call, so it costs one write on a terminal and
// still interleaves with the application's own stdout.
__attribute__((always_inline)) inline void emit_trace(const send_buff &frame, const TraceText &base,
                                                      std::size_t first, std::size_t last) {
    TraceText text;
    format_trace(frame, base, first, last, text);
    // The trace is best effort: a closed or full stdout must not stop a frame.
    (void)fwrite(text.data(), 1, text.size(), stdout);
}

constexpr uint8_t value_check(uint16_t value) {
    return static_cast<uint8_t>((value & 0xFFU) + (value >> 8));
}

} // namespace

// ---------------------------------------------------------------------------
// Port start-up
// ---------------------------------------------------------------------------

int Open_Serial_Dev(const char *dev) {
    // The new descriptor is opened before the old one is released, so a
    // re-open of the same device never drops the line in between.
    int opened = -1;
    if (dev != nullptr) {
        opened = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    } else {
        errno = EFAULT;
    }
    const int open_errno = errno; // the caller sees why the open failed, not our cleanup
    release_replaced(opened);
    errno = open_errno;
    fd = opened;
    if (fd == -1) {
        puts("can't not open the Serial port! ");
        return -1;
    }
    remember_opened(fd);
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
        perror("SetupSerial 1");
        printf("tcgetattr( fd,&oldtio) -> %d\n", tcgetattr(tty_fd, &oldtio));
        return -1;
    }

    const termios newtio = build_line_settings(speed, bits, parity, stop);
    tcflush(tty_fd, TCIFLUSH);
    if (tcsetattr(tty_fd, TCSANOW, &newtio) != 0) {
        perror("com set error");
        return -1;
    }
    puts("set done!");
    return 0;
}

// ---------------------------------------------------------------------------
// Command frames
// ---------------------------------------------------------------------------

uint8_t check_uint(uint16_t value) { return value_check(value); }

uint8_t send_cmd(uint16_t value_a, uint16_t value_b) {
    send_buff frame;
    frame.bytes[kOffLead] = kLead;
    frame.bytes[kOffHead] = kHead;
    frame.bytes[kOffValueA] = static_cast<uint8_t>(value_a & 0xFFU);
    frame.bytes[kOffValueA + 1] = static_cast<uint8_t>(value_a >> 8);
    frame.bytes[kOffValueB] = static_cast<uint8_t>(value_b & 0xFFU);
    frame.bytes[kOffValueB + 1] = static_cast<uint8_t>(value_b >> 8);
    const uint8_t check = static_cast<uint8_t>(value_check(value_a) + value_check(value_b));
    frame.bytes[kOffCheck] = check;
    frame.bytes[kOffTail] = kTail;

    if (port_is_open()) {
        write_frame(fd, frame);
    }
    // What print_send_buff prints, without a call through the PLT and with
    // the fixed bytes formatted at compile time.
    emit_trace(frame, kCommandTraceTemplate, kOffValueA, kOffTail);
    return check;
}

void print_send_buff(send_buff frame) { emit_trace(frame, kTraceTemplate, 0, kFrameSize); }
