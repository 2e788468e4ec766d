/* SPDX-License-Identifier: MIT */
// When frames arrived: the time stamps on qel-car-sim's frame lines and in
// its log, and the summary of the gaps between frames. Pure: the caller
// reads the clocks.
#ifndef QEL_TOOLS_FRAME_TIMING_H
#define QEL_TOOLS_FRAME_TIMING_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel_tools {

enum class Stamp { None, Absolute, AbsoluteDate, Delta, Zero };

// "(1718012345.123456) " for wall-clock time (ns since the epoch), "(0.001234) "
// for the others (ns since the previous frame, or since the start); "" for None.
// AbsoluteDate is wall-clock time as local date and time, ISO 8601 with the
// UTC offset: "(2024-06-10T11:39:05.123456+02:00) ".
std::string stamp_text(Stamp kind, int64_t ns);

// "12.345678 300 200": a --log line, time since the start, without '\n'.
std::string log_line(int64_t since_start_ns, uint16_t a, uint16_t b);

// The gaps between frames, to the microsecond, in bounded memory however
// long the run: the median comes from a histogram, not a list of gaps.
class GapStats {
public:
    void add(int64_t arrival_ns);
    uint64_t frames() const { return frames_; }
    // "timing: 1440.0 frames/s, gap min 0.690 ms, median 0.694 ms, max 1.201 ms"
    std::string summary() const;

private:
    static constexpr uint64_t kFineUs = 1000000; // one counter per µs below 1 s
    uint64_t median_us() const;

    uint64_t frames_ = 0;
    int64_t first_ns_ = 0;
    int64_t last_ns_ = 0;
    uint64_t min_us_ = 0;
    uint64_t max_us_ = 0;
    std::vector<uint32_t> fine_;           // grown on demand, up to kFineUs counters
    std::map<uint64_t, uint64_t> coarse_;  // gaps of 1 s and more, which are few
};

} // namespace qel_tools

#endif
