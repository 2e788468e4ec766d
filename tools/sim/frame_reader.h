/* SPDX-License-Identifier: MIT */
// Decodes the command-frame byte stream as the car's controller sees it.
// Feed it bytes as they arrive; it hands back each frame it finds, good or
// bad, and keeps the counts. It resynchronises on anything else, so a good
// frame is never lost behind bad bytes.
#ifndef QEL_TOOLS_FRAME_READER_H
#define QEL_TOOLS_FRAME_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_tools {

struct Frame {
    enum class Status {
        Ok,
        BadCheck,  // check byte is not the sum of the four value bytes
        BadTail,   // last byte is not 0x55
        Truncated,   // the input ended inside it
        Interrupted, // a new frame began inside it (with its tail 00, at the tail)
    };
    Status status = Status::Ok;
    uint16_t a = 0;
    uint16_t b = 0;
    uint8_t check = 0;          // as received
    uint8_t expected_check = 0; // as computed from the values
    uint8_t tail = 0;
    std::size_t length = 8; // bytes of it that arrived
};

class FrameReader {
public:
    FrameReader() = default;
    // Stops after exactly max_frames frames: bytes after the last one are
    // neither decoded nor counted.
    explicit FrameReader(uint64_t max_frames) : limit_(max_frames) {}

    // Frames completed by these bytes, in order.
    std::vector<Frame> feed(const uint8_t *data, std::size_t size);
    // End of input: a frame still being assembled is reported as truncated.
    std::vector<Frame> finish();

    uint64_t frames() const { return good_ + bad_; }
    uint64_t good() const { return good_; }
    uint64_t bad() const { return bad_; }
    uint64_t skipped() const { return skipped_; } // bytes outside any frame
    // Bytes accounted for: 8 per good frame, each bad frame's length, and
    // the skipped ones. After finish() without a limit, every byte fed.
    uint64_t counted_bytes() const { return 8 * good_ + bad_bytes_ + skipped_; }
    // The frame limit was reached; further input is ignored.
    bool full() const { return limit_ != 0 && frames() >= limit_; }

private:
    void settle(std::vector<Frame> &out);
    void drop(std::size_t n);
    void emit(const Frame &frame, std::vector<Frame> &out);

    std::array<uint8_t, 8> window_{};
    std::size_t have_ = 0;
    uint64_t limit_ = 0; // 0: none
    uint64_t good_ = 0;
    uint64_t bad_ = 0;
    uint64_t bad_bytes_ = 0;
    uint64_t skipped_ = 0;
};

// "frame 1: a=300 b=200 check=f5 ok", and the like for bad frames.
std::string describe(uint64_t number, const Frame &frame);

// "received N frames: G good, B bad, S bytes skipped"
std::string summary(const FrameReader &reader);

} // namespace qel_tools

#endif
