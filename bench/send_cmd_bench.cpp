// SPDX-License-Identifier: MIT
// Wall time per frame: send_cmd beside the floor and a printf-per-byte trace,
// all into a pty, with the trace on /dev/null. The report goes to stderr.

#include "bench_line.h"
#include "frame_jobs.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace {

qel_bench::BenchLine *g_line = nullptr;

// Keeps the pty drained while a benchmark runs.
class Drainer {
public:
    Drainer() : thread_([this] {
                    while (!stop_) {
                        g_line->drain();
                        std::this_thread::yield();
                    }
                }) {}
    ~Drainer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_send_cmd(benchmark::State &state) {
    Drainer drainer;
    uint16_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel_bench::job_library(a, static_cast<uint16_t>(~a)));
        ++a;
    }
}

void BM_floor(benchmark::State &state) {
    Drainer drainer;
    const qel_bench::Floor floor_job;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel_bench::job_floor(fd, floor_job));
    }
}

void BM_printf_per_byte(benchmark::State &state) {
    Drainer drainer;
    uint16_t a = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qel_bench::job_printf_per_byte(fd, a, static_cast<uint16_t>(~a)));
        ++a;
    }
}

BENCHMARK(BM_floor);
BENCHMARK(BM_send_cmd);
BENCHMARK(BM_printf_per_byte);

} // namespace

int main(int argc, char **argv) {
    qel_bench::BenchLine line;
    g_line = &line;
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                              : benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
