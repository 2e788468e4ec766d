// SPDX-License-Identifier: MIT
// Runs one frame job N times, for counting user-space instructions under
// callgrind with --toggle-collect on the job's function:
//   frame_cost library|floor|printf N

#include "bench_line.h"
#include "frame_jobs.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: frame_cost library|floor|printf N\n");
        return 2;
    }
    const char *mode = argv[1];
    const long n = std::strtol(argv[2], nullptr, 10);
    qel_bench::BenchLine line;
    const qel_bench::Floor floor_job;
    unsigned sum = 0;
    for (long i = 0; i < n; ++i) {
        const auto a = static_cast<uint16_t>(i);
        const auto b = static_cast<uint16_t>(~i);
        if (std::strcmp(mode, "library") == 0) {
            sum += qel_bench::job_library(a, b);
        } else if (std::strcmp(mode, "floor") == 0) {
            sum += qel_bench::job_floor(fd, floor_job);
        } else if (std::strcmp(mode, "printf") == 0) {
            sum += qel_bench::job_printf_per_byte(fd, a, b);
        } else {
            std::fprintf(stderr, "unknown job %s\n", mode);
            return 2;
        }
        if (i % 64 == 63) {
            line.drain();
        }
    }
    std::fflush(stdout);
    return sum == 0xFFFFFFFFu; // keep the results alive
}
