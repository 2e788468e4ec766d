// SPDX-License-Identifier: MIT
// The wire format and the trace written out independently of the library,
// and a bounded child process for calls that could hang.
#ifndef QEL_TESTS_FRAMES_H
#define QEL_TESTS_FRAMES_H

#include "pty_pair.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace qel_test {

inline Bytes frame_of(uint16_t a, uint16_t b) {
    const uint8_t a_lo = a % 256, a_hi = a / 256, b_lo = b % 256, b_hi = b / 256;
    const uint8_t check = static_cast<uint8_t>((a_lo + a_hi + b_lo + b_hi) % 256);
    return {0x00, 0xAA, a_lo, a_hi, b_lo, b_hi, check, 0x55};
}

inline std::string trace_of(const Bytes &frame) {
    std::string text = "the send buff is:\n";
    char cell[4];
    for (uint8_t byte : frame) {
        std::snprintf(cell, sizeof cell, "%02x ", byte);
        text += cell;
    }
    text += "\n" + std::string(76, '~') + "\n";
    return text;
}

inline Bytes first_bytes(const Bytes &frame, std::size_t n) {
    return Bytes(frame.begin(), frame.begin() + static_cast<long>(n));
}

template <typename Parts> Bytes joined_all(const Parts &parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
inline Bytes joined(std::initializer_list<Bytes> parts) { return joined_all(parts); }
inline Bytes joined(const std::vector<Bytes> &parts) { return joined_all(parts); }

// Runs body in a child process; its exit status, -1 if it had not finished
// within the bound (and was killed), -3 if it died of a signal.
inline int exit_status_within(int seconds, const std::function<int()> &body) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) _exit(body());
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < seconds * 100 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A fault that loops inside the library ends the test binary in seconds
// rather than at CTest's timeout: each test runs under this alarm.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
};

} // namespace qel_test

#endif
