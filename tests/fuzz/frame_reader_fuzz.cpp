// SPDX-License-Identifier: MIT
// FrameReader on any byte stream: the frames found must not depend on how
// the stream is cut into reads, every byte must be in exactly one frame or
// skipped, and a frame limit must give the same first frames and no more.

#include "frame_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using qel_tools::Frame;
using qel_tools::FrameReader;

struct Result {
    std::vector<Frame> frames;
    uint64_t skipped = 0;
    uint64_t counted = 0;
};

bool same(const Frame &x, const Frame &y) {
    return x.status == y.status && x.a == y.a && x.b == y.b && x.check == y.check && x.tail == y.tail &&
           x.length == y.length;
}

// Reads of the sizes in `cuts`, over and over, until the data is used up.
Result decode(const uint8_t *data, std::size_t size, const std::vector<std::size_t> &cuts, uint64_t limit) {
    FrameReader reader = limit == 0 ? FrameReader() : FrameReader(limit);
    Result r;
    std::size_t at = 0;
    for (std::size_t i = 0; at < size; ++i) {
        const std::size_t n = std::min(cuts[i % cuts.size()], size - at);
        for (const Frame &f : reader.feed(data + at, n)) r.frames.push_back(f);
        at += n;
    }
    for (const Frame &f : reader.finish()) r.frames.push_back(f);
    if (reader.frames() != r.frames.size()) std::abort();
    for (const Frame &f : r.frames) {
        if ((f.status == Frame::Status::Ok) != (f.length == 8 && f.tail == 0x55 && f.check == f.expected_check)) {
            std::abort();
        }
        if (f.length < 2 || f.length > 8) std::abort();
        if (qel_tools::describe(r.frames.size(), f).size() > 120) std::abort();
    }
    if (qel_tools::summary(reader).size() > 120) std::abort();
    r.skipped = reader.skipped();
    r.counted = reader.counted_bytes();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the read sizes and the limit; the rest is the line.
    const std::vector<std::size_t> cuts{1U + data[0] % 13U, 1U + data[0] / 13U % 5U, 4096};
    const uint64_t limit = data[1] % 8U;
    data += 2;
    size -= 2;

    const Result whole = decode(data, size, {size == 0 ? 1 : size}, 0);
    const Result chunked = decode(data, size, cuts, 0);
    const Result bytewise = decode(data, size, {1}, 0);
    for (const Result *r : {&chunked, &bytewise}) {
        if (r->frames.size() != whole.frames.size() || r->skipped != whole.skipped) std::abort();
        for (std::size_t i = 0; i < whole.frames.size(); ++i) {
            if (!same(r->frames[i], whole.frames[i])) std::abort();
        }
    }
    // Good, bad and skipped bytes add up to everything fed.
    uint64_t in_frames = 0;
    for (const Frame &f : whole.frames) in_frames += f.length;
    if (in_frames + whole.skipped != size || whole.counted != size) std::abort();

    if (limit != 0) {
        const Result limited = decode(data, size, cuts, limit);
        const std::size_t want = std::min<std::size_t>(limit, whole.frames.size());
        if (limited.frames.size() != want || limited.counted > size) std::abort();
        for (std::size_t i = 0; i < want; ++i) {
            if (!same(limited.frames[i], whole.frames[i])) std::abort();
        }
    }
    return 0;
}
