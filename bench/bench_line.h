/* SPDX-License-Identifier: MIT */
// A pty standing in for the serial port, started through the library, with
// the trace sent to /dev/null.
#ifndef QEL_BENCH_LINE_H
#define QEL_BENCH_LINE_H

#include "qel_racecar_driver.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace qel_bench {

struct BenchLine {
    int master = -1;

    BenchLine() {
        int slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            perror("openpty");
            std::exit(1);
        }
        close(slave);
        fcntl(master, F_SETFL, O_NONBLOCK);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::exit(1);
        }
        if (qel_racecar_init(115200, name) != 0) {
            std::fprintf(stderr, "start-up on %s failed\n", name);
            std::exit(1);
        }
    }

    // Empty the master side so the port never fills during a run.
    void drain() const {
        char chunk[65536];
        while (read(master, chunk, sizeof chunk) > 0) {
        }
    }
};

} // namespace qel_bench

#endif
