// SPDX-License-Identifier: MIT
// The port: the exported data, the start-up, and the release of a port that
// a re-open replaced.

#include "port.h"

#include "held_rests.h"
#include "line.h"
#include "qel_racecar_driver.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "old_fcntl.h"

// ---------------------------------------------------------------------------
// Exported data
// ---------------------------------------------------------------------------

int32_t fd = 0;

// Never read or written here; they exist so that programs naming them link.
alignas(8) uint64_t ptr = 0;
alignas(8) uint64_t pl = 0;
alignas(8) uint64_t ps0 = 0;
alignas(8) uint64_t ps1 = 0;

static_assert(sizeof(fd) == 4, "fd is a signed 32-bit integer");
static_assert(sizeof(ptr) == 8 && alignof(uint64_t) == 8, "reserved objects are 8 bytes, 8-aligned");

namespace qel {

int g_portless_fd = 0;

namespace {

// What Open_Serial_Dev opened last, so that a re-open can release it.
struct OwnedPort {
    bool valid;
    int number;
    LineId line;
};

OwnedPort g_owned{};

// A re-open releases the previous port only when it can be of no more use:
// the new open reached the same device, or the old line has hung up (its
// name would otherwise stay taken, and a replugged adapter comes back under
// another). Either way fd must still hold it (or hold the -1 that our own
// failed open left there since), and it must still name the file we opened,
// since the application may have closed the number and reused it, or moved
// fd to a port of its own. A line that hung up takes its held rest with it.
void release_replaced(int new_number, const LineId *new_line) {
    if (!g_owned.valid) {
        return;
    }
    const bool fd_holds_it = fd == g_owned.number || (fd == -1 && g_portless_fd == -1);
    if (!fd_holds_it || new_number == g_owned.number || !still_names(g_owned.number, g_owned.line)) {
        g_owned.valid = false; // not ours to close any more
        return;
    }
    if (hung_up(g_owned.number)) {
        drop_rest(g_owned.line);
    } else if (new_line == nullptr || !same_device(*new_line, g_owned.line)) {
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

} // namespace

int own_port() { return g_owned.valid ? g_owned.number : -1; }

} // namespace qel

using qel::flush_console;

int Open_Serial_Dev(const char *dev) {
    // The new descriptor is opened before the old one is released, so a
    // re-open of the same device never drops the line in between.
    int opened = -1;
    if (dev != nullptr) {
        opened = qel::above_standard_streams(open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK));
    } else {
        errno = EFAULT;
    }
    const int open_errno = errno; // the caller learns why the open failed from errno

    qel::LineId line{};
    const bool known = opened >= 0 && qel::identify(opened, line);
    qel::release_replaced(opened, known ? &line : nullptr);
    fd = opened;
    if (opened == -1) {
        qel::g_portless_fd = -1;
        puts("can't not open the Serial port! ");
        flush_console();
        errno = open_errno;
        return -1;
    }
    qel::g_portless_fd = qel::kPortOpen;
    qel::g_owned = qel::OwnedPort{known, opened, line};
    // A rest held for this line now goes through the new descriptor.
    if (known && qel::rests_held()) {
        qel::rest_goes_through(opened, line);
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
