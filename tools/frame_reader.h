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
        Truncated, // a new frame, or the end of input, came first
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
    // Frames completed by these bytes, in order.
    std::vector<Frame> feed(const uint8_t *data, std::size_t size);
    // End of input: a frame still being assembled is reported as truncated.
    std::vector<Frame> finish();

    uint64_t frames() const { return good_ + bad_; }
    uint64_t good() const { return good_; }
    uint64_t bad() const { return bad_; }
    uint64_t skipped() const { return skipped_; } // bytes outside any frame

private:
    void settle(std::vector<Frame> &out);
    void drop(std::size_t n);
    void emit(const Frame &frame, std::vector<Frame> &out);

    std::array<uint8_t, 8> window_{};
    std::size_t have_ = 0;
    uint64_t good_ = 0;
    uint64_t bad_ = 0;
    uint64_t skipped_ = 0;
};

// "frame 1: a=300 b=200 check=f5 ok", and the like for bad frames.
std::string describe(uint64_t number, const Frame &frame);

// "received N frames: G good, B bad, S bytes skipped"
std::string summary(const FrameReader &reader);

} // namespace qel_tools

#endif
