// SPDX-License-Identifier: MIT
#include "frame_timing.h"

#include <cstdio>
#include <ctime>

namespace qel_tools {

namespace {

// Clamps a negative time to zero and cuts, not rounds, to the microsecond: 12345678900 ns gives us
// = 12345678 and so "12.345678".
std::string seconds_text(int64_t ns) {
    if (ns < 0) ns = 0;
    const int64_t us = ns / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

// The remainder is padded to three digits, so 694 us reads "0.694 ms" and 1201 us "1.201 ms".
std::string ms_text(uint64_t us) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                  static_cast<unsigned long long>(us % 1000));
    return text;
}

} // namespace

std::string stamp_text(Stamp kind, int64_t ns) {
    if (kind == Stamp::None) return "";
    if (kind == Stamp::AbsoluteDate) {
        if (ns < 0) ns = 0;
        const auto seconds = static_cast<time_t>(ns / 1000000000);
        tm local{};
        char date[64];
        char zone[16];
        // strftime returns 0 when it writes nothing or runs out of room; any failure here falls
        // back to plain seconds instead of a partial date.
        if (localtime_r(&seconds, &local) == nullptr || std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
            std::strftime(zone, sizeof zone, "%z", &local) == 0) {
            return "(" + seconds_text(ns) + ") ";
        }
        // "+0200" as ISO 8601 writes it beside a date with dashes: "+02:00".
        const std::string offset = std::string(zone).size() == 5 ? std::string(zone, 3) + ":" + std::string(zone + 3) : zone;
        char text[96];
        std::snprintf(text, sizeof text, "(%s.%06lld%s) ", date, static_cast<long long>(ns % 1000000000 / 1000),
                      offset.c_str());
        return text;
    }
    return "(" + seconds_text(ns) + ") ";
}

std::string log_line(int64_t since_start_ns, uint16_t a, uint16_t b) {
    return seconds_text(since_start_ns) + " " + std::to_string(a) + " " + std::to_string(b);
}

// The first arrival only sets the baseline, so n frames give n - 1 gaps. An arrival earlier than
// the last counts as a gap of 0 and does not move last_ns_ back.
void GapStats::add(int64_t arrival_ns) {
    ++frames_;
    if (frames_ == 1) {
        first_ns_ = last_ns_ = arrival_ns;
        return;
    }
    const int64_t gap_ns = arrival_ns > last_ns_ ? arrival_ns - last_ns_ : 0;
    last_ns_ = arrival_ns > last_ns_ ? arrival_ns : last_ns_;
    const auto us = static_cast<uint64_t>(gap_ns / 1000);
    // Frame 2 brings the first gap, which must seed both extremes: min_us_ starts at 0 and no gap
    // could go below that.
    if (frames_ == 2 || us < min_us_) min_us_ = us;
    if (frames_ == 2 || us > max_us_) max_us_ = us;
    if (us < kFineUs) {
        // Grows by half as much again to keep resizes rare: a gap of 694 makes 694 + 1 + 347 =
        // 1042 counters. The cap still covers us, which is below kFineUs.
        if (fine_.size() <= us) fine_.resize(us + 1 + us / 2 < kFineUs ? us + 1 + us / 2 : kFineUs);
        ++fine_[us];
    } else {
        ++coarse_[us];
    }
}

// Needs at least two frames, which summary() checks first; with one, gaps - 1 would wrap. Walks
// the counters upwards, taking each count off rank until rank falls inside one. Four gaps give
// rank 1, the second smallest.
uint64_t GapStats::median_us() const {
    const uint64_t gaps = frames_ - 1;
    uint64_t rank = (gaps - 1) / 2; // the lower median
    for (std::size_t us = 0; us < fine_.size(); ++us) {
        if (rank < fine_[us]) return us;
        rank -= fine_[us];
    }
    // The map iterates in ascending order and its keys start at kFineUs, so the walk carries on
    // with the rank left over.
    for (const auto &entry : coarse_) {
        if (rank < entry.second) return entry.first;
        rank -= entry.second;
    }
    return max_us_;
}

std::string GapStats::summary() const {
    if (frames_ < 2) return "timing: fewer than 2 frames, no gaps to measure";
    const int64_t span_ns = last_ns_ - first_ns_;
    char rate[64];
    // Frames that share one arrival time have a zero span, which cannot be divided by. Otherwise
    // the rate is gaps over span: 1441 frames across one second give 1440.0.
    if (span_ns > 0) {
        std::snprintf(rate, sizeof rate, "%.1f frames/s",
                      static_cast<double>(frames_ - 1) * 1e9 / static_cast<double>(span_ns));
    } else {
        std::snprintf(rate, sizeof rate, "all at once");
    }
    return std::string("timing: ") + rate + ", gap min " + ms_text(min_us_) + ", median " + ms_text(median_us()) +
           ", max " + ms_text(max_us_);
}

} // namespace qel_tools
