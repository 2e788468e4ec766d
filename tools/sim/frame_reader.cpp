// SPDX-License-Identifier: MIT
#include "frame_reader.h"

#include <cstdio>
#include <cstring>

namespace qel_tools {

namespace {

constexpr uint8_t kLead = 0x00;
constexpr uint8_t kHead = 0xAA;
constexpr uint8_t kTail = 0x55;
constexpr std::size_t kFrameSize = 8;

// Reads the layout 00 AA, a and b with the low byte first, check, 55. For 00 AA 2C 01 F4 01 22 55,
// a is 300, b is 500, and the sum 0x122 is cut to 22. With a length below 8, the bytes past it do
// not belong to this frame. A wrong tail is reported ahead of a wrong check.
Frame decode(const std::array<uint8_t, 8> &w, std::size_t length, Frame::Status cut) {
    Frame f;
    f.a = static_cast<uint16_t>(w[2] | w[3] << 8);
    f.b = static_cast<uint16_t>(w[4] | w[5] << 8);
    f.check = w[6];
    f.expected_check = static_cast<uint8_t>(w[2] + w[3] + w[4] + w[5]);
    f.tail = w[7];
    f.length = length;
    if (length < kFrameSize) {
        f.status = cut;
    } else if (f.tail != kTail) {
        f.status = Frame::Status::BadTail;
    } else if (f.check != f.expected_check) {
        f.status = Frame::Status::BadCheck;
    }
    return f;
}

} // namespace

// An unfinished frame stays in the window between calls, so the stream may be split anywhere.
// settle() leaves fewer than 8 bytes behind, so there is room for the next one. Once full() holds,
// the remaining input is ignored and not counted.
std::vector<Frame> FrameReader::feed(const uint8_t *data, std::size_t size) {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < size && !full(); ++i) {
        window_[have_++] = data[i];
        settle(out);
    }
    return out;
}

std::vector<Frame> FrameReader::finish() {
    std::vector<Frame> out;
    if (full()) {
        // What came after the last frame is not ours to count.
    } else if (have_ >= 2) { // lead and head seen: a frame was on its way
        // settle() has already checked the first two bytes, so two or more mean 00 AA. A lone 00
        // counts as skipped instead.
        emit(decode(window_, have_, Frame::Status::Truncated), out);
    } else {
        skipped_ += have_;
    }
    have_ = 0;
    return out;
}

void FrameReader::drop(std::size_t n) {
    // The ranges overlap, hence memmove. n must not exceed have_.
    std::memmove(window_.data(), window_.data() + n, have_ - n);
    have_ -= n;
}

void FrameReader::emit(const Frame &frame, std::vector<Frame> &out) {
    if (frame.status == Frame::Status::Ok) {
        ++good_;
    } else {
        ++bad_;
        // Only the bytes given up with the frame count; those after an interruption are read again
        // as the next one.
        bad_bytes_ += frame.length;
    }
    out.push_back(frame);
}

// Each drop puts a new byte in front, so the tests start over until the window is empty, begins a
// possible frame, or has been emitted.
void FrameReader::settle(std::vector<Frame> &out) {
    for (;;) {
        if (have_ >= 1 && window_[0] != kLead) {
            ++skipped_;
            drop(1);
            continue;
        }
        if (have_ >= 2 && window_[1] != kHead) {
            ++skipped_;
            // Drops one byte, not two: in 00 00 AA the second 00 is the real lead.
            drop(1);
            continue;
        }
        if (have_ < kFrameSize) {
            return;
        }
        Frame f = decode(window_, kFrameSize, Frame::Status::Ok);
        // A good frame is taken whole without looking for 00 AA inside it, since a = 43520 is sent
        // as just those bytes.
        if (f.status == Frame::Status::Ok) {
            emit(f, out);
            have_ = 0;
            return;
        }
        // A bad frame may be a torn one with the next frame starting inside
        // it: resume there, so that frame is not lost.
        std::size_t next = 2;
        // The search begins behind this frame's own lead and head. In 00 AA 10 00 AA 2C 01 F4 it
        // stops at 3, so three bytes are reported as interrupted and five stay. A 00 in the last
        // place counts too, as its AA may still come; testing for that place first avoids reading
        // past the window.
        while (next < kFrameSize &&
               !(window_[next] == kLead && (next + 1 == kFrameSize || window_[next + 1] == kHead))) {
            ++next;
        }
        if (next < kFrameSize) {
            emit(decode(window_, next, Frame::Status::Interrupted), out);
            // That frame may have been the last one wanted, so the bytes kept for a next frame are
            // discarded.
            if (full()) {
                have_ = 0;
                return;
            }
            drop(next);
            continue;
        }
        // No new start was found inside, so all 8 bytes go with the bad frame.
        emit(f, out);
        have_ = 0;
        return;
    }
}

std::string describe(uint64_t number, const Frame &f) {
    char line[128];
    switch (f.status) {
    case Frame::Status::Ok:
        std::snprintf(line, sizeof line, "frame %llu: a=%u b=%u check=%02x ok",
                      static_cast<unsigned long long>(number), f.a, f.b, f.check);
        break;
    case Frame::Status::BadCheck:
        std::snprintf(line, sizeof line, "frame %llu: a=%u b=%u check=%02x bad (check should be %02x)",
                      static_cast<unsigned long long>(number), f.a, f.b, f.check, f.expected_check);
        break;
    case Frame::Status::BadTail:
        std::snprintf(line, sizeof line, "frame %llu: a=%u b=%u check=%02x bad (tail %02x, not 55)",
                      static_cast<unsigned long long>(number), f.a, f.b, f.check, f.tail);
        break;
    case Frame::Status::Truncated:
        // Only the length is printed, because the value bytes may not have arrived.
        std::snprintf(line, sizeof line, "frame %llu: bad (input ended after %zu of 8 bytes)",
                      static_cast<unsigned long long>(number), f.length);
        break;
    case Frame::Status::Interrupted:
        if (f.length == kFrameSize - 1) {
            // All 8 bytes came, but the 00 at the tail reads as the next lead.
            std::snprintf(line, sizeof line,
                          "frame %llu: a=%u b=%u check=%02x bad (tail 00, not 55: taken as the start of a new frame)",
                          static_cast<unsigned long long>(number), f.a, f.b, f.check);
        } else {
            std::snprintf(line, sizeof line, "frame %llu: bad (a new frame began after %zu of 8 bytes)",
                          static_cast<unsigned long long>(number), f.length);
        }
        break;
    }
    return line;
}

std::string summary(const FrameReader &r) {
    char line[160];
    // Skipped bytes are those outside any frame; the bytes of bad frames are not among them. Four
    // counts of 20 digits and 45 characters of text make 125, so the line fits.
    std::snprintf(line, sizeof line, "received %llu %s: %llu good, %llu bad, %llu %s skipped",
                  static_cast<unsigned long long>(r.frames()), r.frames() == 1 ? "frame" : "frames",
                  static_cast<unsigned long long>(r.good()), static_cast<unsigned long long>(r.bad()),
                  static_cast<unsigned long long>(r.skipped()), r.skipped() == 1 ? "byte" : "bytes");
    return line;
}

} // namespace qel_tools
