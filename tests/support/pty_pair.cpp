// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_test {

// Gives tests the far end of a pseudo-terminal, with helpers to read, fill and inspect what is
// open. The constructor keeps the master, closes the slave and stores its path for others to open.
// Both reading methods go through read_step, which waits with poll and then takes what is there,
// so the master must stay non-blocking.
PtyPair::PtyPair() {
    int slave = -1;
    char name[128];
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    // Only the library holds the slave; the test talks through the master.
    close(slave);
    slave_path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() { hang_up(); }

// May be called more than once: the descriptor is set to -1, so the destructor does not close it
// again.
void PtyPair::hang_up() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

namespace {

// Waits up to timeout_ms for input, then appends at most max bytes of it.
// False once nothing came in time or the line has ended.
bool read_step(int master, Bytes &got, std::size_t max, int timeout_ms) {
    uint8_t chunk[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) {
            return false;
        }
        const ssize_t r = read(master, chunk, std::min(sizeof chunk, max));
        if (r > 0) {
            got.insert(got.end(), chunk, chunk + r);
            return true;
        }
        // After EAGAIN or EINTR the wait starts over with the full timeout. Other errors end the
        // reading, such as the EIO a master gives once no slave is open.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
}

} // namespace

Bytes PtyPair::read_master(std::size_t n, int timeout_ms) const {
    Bytes got;
    // The timeout applies to each step, not to the whole: 3 bytes coming 1 s apart are all read
    // with a limit of 2000 ms.
    while (got.size() < n && read_step(master_, got, n - got.size(), timeout_ms)) {
    }
    return got;
}

Bytes PtyPair::drain_master(int quiet_ms) const { return drain(master_, quiet_ms); }

Bytes drain(int master, int quiet_ms) {
    Bytes got;
    while (read_step(master, got, SIZE_MAX, quiet_ms)) {
    }
    return got;
}

void PtyPair::write_master(const std::string &text) const {
    if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("short write on the pty master");
    }
}

int open_descriptor_count() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1; // the directory stream's own descriptor
}

bool names_file(int number, const char *path) {
    struct stat a, b;
    // Device and inode together identify a file, so a link to it counts as the same one.
    return fstat(number, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void fill_line(int port) {
    const uint8_t filler[8] = {0x00, 0xAA, 0x5A, 0x5A, 0xA5, 0xA5, 0xFE, 0x55}; // (0x5A5A, 0xA5A5)
    // Three failed writes in a row, 10 ms apart, end the loop; one success starts the count again.
    // The port must be non-blocking, or write would wait here for a reader.
    for (int quiet = 0; quiet < 3;) {
        if (write(port, filler, sizeof filler) > 0) {
            quiet = 0;
        } else {
            ++quiet;
            usleep(10000);
        }
    }
}

} // namespace qel_test
