/* SPDX-License-Identifier: MIT */
// The job a frame costs, three ways: the library's send_cmd, the floor (one
// write of ready-made bytes, one fwrite of a ready-made trace and one fflush,
// so that the trace is out before the call returns), and the same job done
// with a printf per byte. Shared by the timing benchmark and
// the instruction counter.
#ifndef QEL_BENCH_FRAME_JOBS_H
#define QEL_BENCH_FRAME_JOBS_H

#include "qel_racecar_driver.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace qel_bench {

struct Floor {
    uint8_t frame[8] = {0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55};
    std::string trace = "the send buff is:\n00 aa 2c 01 c8 00 f5 55 \n" + std::string(76, '~') + "\n";
};

__attribute__((noinline)) inline uint8_t job_library(uint16_t a, uint16_t b) { return send_cmd(a, b); }

__attribute__((noinline)) inline uint8_t job_floor(int port, const Floor &f) {
    if (write(port, f.frame, sizeof f.frame) < 0) {
        return 0;
    }
    fwrite(f.trace.data(), 1, f.trace.size(), stdout);
    fflush(stdout);
    return f.frame[6];
}

__attribute__((noinline)) inline uint8_t job_printf_per_byte(int port, uint16_t a, uint16_t b) {
    const uint8_t frame[8] = {0x00,
                              0xAA,
                              static_cast<uint8_t>(a & 0xFF),
                              static_cast<uint8_t>(a >> 8),
                              static_cast<uint8_t>(b & 0xFF),
                              static_cast<uint8_t>(b >> 8),
                              static_cast<uint8_t>((a & 0xFF) + (a >> 8) + (b & 0xFF) + (b >> 8)),
                              0x55};
    if (write(port, frame, sizeof frame) < 0) {
        return 0;
    }
    puts("the send buff is:");
    for (uint8_t byte : frame) {
        printf("%02x ", byte);
    }
    printf("\n");
    puts("~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
    fflush(stdout);
    return frame[6];
}

} // namespace qel_bench

#endif
