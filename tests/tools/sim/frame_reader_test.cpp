// SPDX-License-Identifier: MIT
// The simulator's decoder, over a table of byte streams, and the timing
// that its summary reports.

#include "frame_reader.h"
#include "frame_timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <string>
#include <vector>

namespace {

using qel_tools::Frame;
using qel_tools::FrameReader;
using Bytes = std::vector<uint8_t>;

// Runs byte streams through a FrameReader and compares the text made from its frames, good and
// bad, with the expected lines; the last tests do the same for gap statistics, time stamps and log
// lines. The decoder tests feed the same bytes in pieces of several sizes, because a frame can be
// split between feed() calls and the result must not depend on where a read ends. finish() has to
// follow the last feed(), since it settles what is still held as a torn frame or as skipped bytes.
// Timing inputs are plain nanosecond counts, so no clock is read.
const Bytes kGood{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x55}; // a=300 b=200
// Both constants are laid out as 00, AA, a and b with the low byte first, check, 55. The check is
// the low byte of the sum of the four value bytes: 2C + 01 + C8 + 00 = F5 above, 0 here, and in a
// later row AA + AA = 154 leaves 54.
const Bytes kZero{0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Stream {
    const char *name;
    Bytes bytes;
    std::vector<std::string> lines; // describe() of each frame, numbered from 1
    std::string summary;
};

void PrintTo(const Stream &s, std::ostream *os) { *os << s.name; }

std::vector<std::string> decode_all(FrameReader &reader, const Bytes &bytes, std::size_t chunk) {
    std::vector<Frame> frames;
    uint64_t frame_bytes = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto got = reader.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
        frames.insert(frames.end(), got.begin(), got.end());
    }
    const auto rest = reader.finish();
    frames.insert(frames.end(), rest.begin(), rest.end());
    // length is the number of bytes a frame takes up, not always 8: one torn after 4 bytes counts
    // 4, and one whose tail is 00 counts 7, because that 00 is left for what follows. Only so does
    // the sum with skipped() match the stream's size.
    for (const Frame &f : frames) frame_bytes += f.length;
    // Every byte is in a frame or skipped, once.
    EXPECT_EQ(frame_bytes + reader.skipped(), bytes.size());
    EXPECT_EQ(reader.counted_bytes(), bytes.size());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < frames.size(); ++i) lines.push_back(qel_tools::describe(i + 1, frames[i]));
    return lines;
}

class Streams : public ::testing::TestWithParam<Stream> {};

TEST_P(Streams, DecodeTheSameWhateverTheChunking) {
    const Stream &s = GetParam();
    // Single bytes, pieces of 3 that cut an 8-byte frame at shifting places, and a size larger
    // than any stream in the table. Each size gets a new reader, as the counts run on over a
    // reader's life.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        FrameReader reader;
        EXPECT_EQ(decode_all(reader, s.bytes, chunk), s.lines) << "chunk " << chunk;
        EXPECT_EQ(qel_tools::summary(reader), s.summary) << "chunk " << chunk;
    }
}

// 00 and AA make a start only side by side and in that order: 13 37 AA 00 55 is skipped whole,
// while 42 00 AA before a good frame skips 42 and makes a bad frame of the other two. The row
// names become test names, which googletest wants without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        Stream{"Clean", cat({kGood, kZero}),
               {"frame 1: a=300 b=200 check=f5 ok", "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 2 good, 0 bad, 0 bytes skipped"},
        Stream{"Empty", {}, {}, "received 0 frames: 0 good, 0 bad, 0 bytes skipped"},
        Stream{"GarbageBefore", cat({{0x13, 0x37, 0xAA, 0x00, 0x55}, kGood}),
               {"frame 1: a=300 b=200 check=f5 ok"},
               "received 1 frame: 1 good, 0 bad, 5 bytes skipped"},
        Stream{"GarbageEndingInLeadAndHead", cat({{0x42, 0x00, 0xAA}, kGood}),
               {"frame 1: bad (a new frame began after 2 of 8 bytes)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 1 byte skipped"},
        Stream{"TornThenGood", cat({Bytes(kGood.begin(), kGood.begin() + 4), kGood}),
               {"frame 1: bad (a new frame began after 4 of 8 bytes)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        // All 8 bytes arrive, but the tail is 00: the decoder starts the
        // next frame there, and says so.
        Stream{"TornRightBeforeTheTail", cat({Bytes(kGood.begin(), kGood.begin() + 7), kZero}),
               {"frame 1: a=300 b=200 check=f5 bad (tail 00, not 55: taken as the start of a new frame)",
                "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"TailZeroNotFollowedByAHead", cat({Bytes(kGood.begin(), kGood.begin() + 7), {0x00, 0x13}, kGood}),
               {"frame 1: a=300 b=200 check=f5 bad (tail 00, not 55: taken as the start of a new frame)",
                "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 2 bytes skipped"},
        Stream{"WrongCheck", cat({{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF4, 0x55}, kZero}),
               {"frame 1: a=300 b=200 check=f4 bad (check should be f5)", "frame 2: a=0 b=0 check=00 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"WrongTail", cat({{0x00, 0xAA, 0x2C, 0x01, 0xC8, 0x00, 0xF5, 0x54}, kGood}),
               {"frame 1: a=300 b=200 check=f5 bad (tail 54, not 55)", "frame 2: a=300 b=200 check=f5 ok"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"LoneLeadAndHeadAtTheEnd", cat({kGood, {0x00, 0xAA}}),
               {"frame 1: a=300 b=200 check=f5 ok", "frame 2: bad (input ended after 2 of 8 bytes)"},
               "received 2 frames: 1 good, 1 bad, 0 bytes skipped"},
        Stream{"LoneLeadAtTheEnd", cat({kGood, {0x00}}), {"frame 1: a=300 b=200 check=f5 ok"},
               "received 1 frame: 1 good, 0 bad, 1 byte skipped"},
        // Values whose bytes look like a lead and head do not split a frame.
        Stream{"ValuesThatLookLikeAStart", {0x00, 0xAA, 0x00, 0xAA, 0x00, 0xAA, 0x54, 0x55},
               {"frame 1: a=43520 b=43520 check=54 ok"},
               "received 1 frame: 1 good, 0 bad, 0 bytes skipped"}),
    [](const auto &info) { return std::string(info.param.name); });

// --frames N: the Nth frame ends the decoding, whatever follows it in the
// same read, and nothing after it is counted.
TEST(FrameLimit, StopsAtExactlyTheLastFrame) {
    struct Case {
        const char *name;
        Bytes bytes;
        uint64_t limit;
        std::vector<std::string> lines;
        uint64_t skipped;
    };
    const Bytes torn(kGood.begin(), kGood.begin() + 4);
    const std::vector<Case> cases{
        {"MoreGoodFramesInTheSameRead", cat({kGood, kZero, kGood, kZero}), 2,
         {"frame 1: a=300 b=200 check=f5 ok", "frame 2: a=0 b=0 check=00 ok"}, 0},
        {"GarbageAfterTheLast", cat({{0x13}, kGood, {0x37, 0x37}}), 1, {"frame 1: a=300 b=200 check=f5 ok"}, 1},
        // The next frame's first bytes are already in the window when the
        // torn one ends the run: they are not counted.
        {"LastIsTornByTheNext", cat({kZero, torn, kGood}), 2,
         {"frame 1: a=0 b=0 check=00 ok", "frame 2: bad (a new frame began after 4 of 8 bytes)"}, 0},
        {"FewerFramesThanTheLimit", cat({kGood, {0x00, 0xAA, 0x01}}), 5,
         {"frame 1: a=300 b=200 check=f5 ok", "frame 2: bad (input ended after 3 of 8 bytes)"}, 0},
    };
    for (const Case &c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            FrameReader reader(c.limit);
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < c.bytes.size(); at += chunk) {
                // Feeding does not stop at the limit, so later calls, and finish(), must add
                // neither frames nor skipped bytes: with a limit of 1, the two 37 bytes after the
                // good frame leave skipped() at 1, for the 13 before it.
                for (const Frame &f : reader.feed(c.bytes.data() + at, std::min(chunk, c.bytes.size() - at))) {
                    lines.push_back(qel_tools::describe(lines.size() + 1, f));
                }
            }
            for (const Frame &f : reader.finish()) lines.push_back(qel_tools::describe(lines.size() + 1, f));
            EXPECT_EQ(lines, c.lines) << c.name << ", chunk " << chunk;
            EXPECT_EQ(reader.skipped(), c.skipped) << c.name << ", chunk " << chunk;
            // full() follows the limit and not the end of the input: the last row reaches 2 frames
            // of 5, one of them torn by the end, and must report false.
            EXPECT_EQ(reader.full(), c.lines.size() == c.limit) << c.name;
        }
    }
}

TEST(FrameTiming, GapsRateAndMedian) {
    qel_tools::GapStats stats;
    EXPECT_EQ(stats.summary(), "timing: fewer than 2 frames, no gaps to measure");
    // Gaps of 1, 3, 2 and 2.5 s (coarse) and 0.7 ms: the lower median is 2 s.
    int64_t t = 5'000'000'000;
    // The first stamp opens the series and makes no gap. The five gaps that follow span 8.5007 s,
    // and 5 / 8.5007 = 0.588 is shown as 0.6.
    stats.add(t);
    for (int64_t gap_us : {1'000'000, 3'000'000, 2'000'000, 2'500'000, 700}) {
        t += gap_us * 1000;
        stats.add(t);
    }
    EXPECT_EQ(stats.summary(), "timing: 0.6 frames/s, gap min 0.700 ms, median 2000.000 ms, max 3000.000 ms");

    qel_tools::GapStats line_rate; // 1440 frames a second, with one late frame
    int64_t at = 0;
    for (int i = 0; i < 1440; ++i) {
        at += i == 700 ? 2'000'000 : 694'444;
        line_rate.add(at);
    }
    // 1440 stamps make 1439 gaps, 1438 of 694444 ns and one of 2 ms, together 1.00061 s: 1439 /
    // 1.00061 = 1438.1. The late frame sets the max but leaves the median alone.
    EXPECT_EQ(line_rate.summary(), "timing: 1438.1 frames/s, gap min 0.694 ms, median 0.694 ms, max 2.000 ms");

    // Two equal stamps span no time, so a rate would divide by zero; the text uses words instead.
    qel_tools::GapStats together;
    together.add(42);
    together.add(42);
    EXPECT_EQ(together.summary(), "timing: all at once, gap min 0.000 ms, median 0.000 ms, max 0.000 ms");
}

TEST(FrameTiming, StampsAndLogLines) {
    using qel_tools::Stamp;
    EXPECT_EQ(qel_tools::stamp_text(Stamp::None, 123), "");
    // Fractions are cut to microseconds, not rounded: 1.234567891 s shows as 1.234567, where
    // rounding would give 1.234568.
    EXPECT_EQ(qel_tools::stamp_text(Stamp::Zero, 1'234'567'891), "(1.234567) ");
    EXPECT_EQ(qel_tools::stamp_text(Stamp::Delta, 999), "(0.000000) ");
    EXPECT_EQ(qel_tools::stamp_text(Stamp::Absolute, 1'718'012'345'000'001'000), "(1718012345.000001) ");
    EXPECT_EQ(qel_tools::log_line(12'345'678'000, 300, 200), "12.345678 300 200");
}

// Local date and time with the offset, in the zones the test names.
TEST(FrameTiming, AbsoluteStampsWithTheDate) {
    using qel_tools::Stamp;
    const char *before = std::getenv("TZ");
    // Copied, because setenv() may invalidate the string that getenv() returned; afterwards the
    // pointer is only compared with null.
    const std::string saved = before != nullptr ? before : "";
    // These are POSIX rules that carry their own offsets, so no zone database is needed. POSIX
    // counts west as positive: XST+5:30 is printed as -05:30, and 09:39 UTC becomes 04:09.
    const std::vector<std::pair<const char *, const char *>> zones{
        {"UTC0", "(2024-06-10T09:39:05.000001+00:00) "},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "(2024-06-10T11:39:05.000001+02:00) "},
        {"XST+5:30", "(2024-06-10T04:09:05.000001-05:30) "},
    };
    for (const auto &z : zones) {
        setenv("TZ", z.first, 1);
        tzset();
        EXPECT_EQ(qel_tools::stamp_text(Stamp::AbsoluteDate, 1'718'012'345'000'001'999), z.second) << z.first;
    }
    // An unset TZ and an empty one are different settings, so unset is restored as unset. The
    // tzset() that follows puts the process's zone back for later tests.
    if (before != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(qel_tools::log_line(0, 0, 65535), "0.000000 0 65535");
}

} // namespace
