// SPDX-License-Identifier: MIT
// Line settings: raw mode, character size, parity, stop bits and a rate
// from a fixed table.

#include "line.h"
#include "qel_racecar_driver.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <termios.h>

namespace {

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

} // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the published interface
int set_opt(int tty_fd, int speed, int bits, char parity, int stop) {
    termios oldtio;
    if (tcgetattr(tty_fd, &oldtio) != 0) {
        const int cause = errno;
        perror("SetupSerial 1");
        printf("tcgetattr( fd,&oldtio) -> %d\n", tcgetattr(tty_fd, &oldtio));
        qel::flush_console();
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
    qel::flush_console();
    return 0;
}

