// SPDX-License-Identifier: MIT
// A null-modem cable for the end-to-end tests: two pseudo-terminals whose
// masters are joined, so that what one program writes to the first slave
// arrives at another program reading the second, as on two serial ports
// wired together. Prints "SLAVE_A SLAVE_B" and relays until SIGTERM/SIGINT.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct End {
    int master = -1;
    int slave = -1; // held, so the master never reads EIO between users
    char name[128] = {};
};

bool open_end(End &e) {
    e.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (e.master < 0 || grantpt(e.master) != 0 || unlockpt(e.master) != 0 ||
        ptsname_r(e.master, e.name, sizeof e.name) != 0) {
        return false;
    }
    e.slave = open(e.name, O_RDWR | O_NOCTTY);
    if (e.slave < 0) return false;
    termios t;
    if (tcgetattr(e.slave, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(e.slave, TCSANOW, &t) == 0;
}

// Moves what is waiting on one master to the other; false on a hard error.
bool relay(int from, int to) {
    char buf[4096];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return n == 0 || errno == EAGAIN || errno == EINTR;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
        if (w > 0) {
            done += w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p{to, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    return true;
}

} // namespace

int main() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    End a, b;
    if (!open_end(a) || !open_end(b)) {
        std::fprintf(stderr, "null_modem: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%s %s\n", a.name, b.name);
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        if (poll(p, 2, 100) < 0 && errno != EINTR) return 1;
        if (((p[0].revents & POLLIN) != 0 && !relay(a.master, b.master)) ||
            ((p[1].revents & POLLIN) != 0 && !relay(b.master, a.master))) {
            return 1;
        }
    }
    return 0;
}
