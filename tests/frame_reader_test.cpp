// The simulator's decoder, over a table of byte streams.

#include "frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qel_tools::Frame;
using qel_tools::FrameReader;
using Bytes = std::vector<uint8_t>;

// Pairs byte streams with the exact text expected for their frames and summary. The parameterised
// test gives each row to a new FrameReader in reads of three sizes, gathers frames from feed() and
// then finish(), and compares describe() and summary() with the row. One expected text serves all
// three sizes, so a result that depended on where a read ended would fail.
const Bytes kGood{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55}; // a=300 b=200
// The check is the low byte of the sum of the four value bytes: 2C + 01 + C8 + 00 = F5 above, and
// 00 here.
const Bytes kZero{0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Stream {
    // Also the suffix of the gtest name, so it must be unique in the table and free of spaces.
    const char *name;
    Bytes bytes;
    std::vector<std::string> lines; // describe() of each frame, numbered from 1
    std::string summary;
};

void PrintTo(const Stream &s, std::ostream *os) { *os << s.name; }

// The caller owns the reader because it asks for the summary afterwards. finish() must follow the
// last feed(): only then is it known that a frame begun at the end of the stream is cut off.
std::vector<std::string> decode_all(FrameReader &reader, const Bytes &bytes, std::size_t chunk) {
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto got = reader.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const auto rest = reader.finish();
    frames.insert(frames.end(), rest.begin(), rest.end());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < frames.size(); ++i) lines.push_back(qel_tools::describe(i + 1, frames[i]));
    return lines;
}

class Streams : public ::testing::TestWithParam<Stream> {};

TEST_P(Streams, DecodeTheSameWhateverTheChunking) {
    const Stream &s = GetParam();
    // Size 1 ends a read after every byte, 3 does not divide the 8-byte frame, so reads end inside
    // it, and 4096 takes any row whole, the longest being 16 bytes.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        FrameReader reader;
        EXPECT_EQ(decode_all(reader, s.bytes, chunk), s.lines) << "chunk " << chunk;
        EXPECT_EQ(qel_tools::summary(reader), s.summary) << "chunk " << chunk;
    }
}

// A start is 00 AA together: at the end of a stream the pair makes a bad frame of 2 bytes, but a
// lone 00 is one skipped byte. A frame with a wrong check or tail still uses up its 8 bytes, so
// none of them count as skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        Stream{"Clean", cat({kGood, kZero}),
               {"frame 1: a=300 b=200 check=f5 ok", "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 2 good, 0 bad, 0 bytes skipped"},
        Stream{"Empty", {}, {}, "received 0 frames: 0 good, 0 bad, 0 bytes skipped"},
        Stream{"GarbageBefore", cat({{0x13, 0x37, 0xAA, 0x00, 0x55}, kGood}),
               {"frame 1: a=300 b=200 check=f5 ok"},
               "received 1 frames: 1 good, 0 bad, 5 bytes skipped"},
        Stream{"GarbageEndingInLeadAndHead", cat({{0x42, 0x00, 0xAA}, kGood}),
               {"frame 1: bad (cut off after 2 of 8 bytes)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 1 bytes skipped"},
        Stream{"TornThenGood", cat({Bytes(kGood.begin(), kGood.begin() + 4), kGood}),
               {"frame 1: bad (cut off after 4 of 8 bytes)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"TornRightBeforeTheTail", cat({Bytes(kGood.begin(), kGood.begin() + 7), kZero}),
               {"frame 1: bad (cut off after 7 of 8 bytes)", "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"WrongCheck", cat({{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF4, 0x55}, kZero}),
               {"frame 1: a=300 b=200 check=f4 bad (check should be f5)", "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"WrongTail", cat({{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x54}, kGood}),
               {"frame 1: a=300 b=200 check=f5 bad (tail 54, not 55)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"LoneLeadAndHeadAtTheEnd", cat({kGood, {0x00, 0xAA}}),
               {"frame 1: a=300 b=200 check=f5 ok", "frame 2: bad (cut off after 2 of 8 bytes)"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"LoneLeadAtTheEnd", cat({kGood, {0x00}}), {"frame 1: a=300 b=200 check=f5 ok"},
               "received 1 frames: 1 good, 0 bad, 1 bytes skipped"},
        // Values whose bytes look like a lead and head do not split a frame.
        Stream{"ValuesThatLookLikeAStart", {0x00, 0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x54, 0x55},
               {"frame 1: a=43520 b=43520 check=54 ok"},
               "received 1 frames: 1 good, 0 bad, 0 bytes skipped"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
