// SPDX-License-Identifier: MIT
// qel-send's parsers: input lines, values, times, the command line, and the
// rate table both tools share.

#include "send_input.h"
#include "tool_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qel_tools::InputLine;
using Kind = qel_tools::InputLine::Kind;
using namespace std::string_literals;

struct LineCase {
    std::string text;
    Kind on_stdin; // read as "A B"
    Kind in_log;   // read as "TIME A B"
    uint16_t a = 0;
    uint16_t b = 0;
    uint64_t time_us = 0;
};

constexpr Kind P = Kind::Pair;
constexpr Kind T = Kind::Timed;
constexpr Kind M = Kind::Malformed;
constexpr Kind Skip = Kind::Blank;

// A negative A or B is named, on standard input and in recordings alike.
TEST(InputLines, NegativeValuesAreNamed) {
    const struct {
        std::string text;
        qel_tools::LineSyntax syntax;
        char field;
        std::string value;
    } cases[] = {
        {"-5 7", qel_tools::LineSyntax::Pair, 'A', "-5"},
        {"5 -007", qel_tools::LineSyntax::Pair, 'B', "-007"},
        {"1.5 -1 2", qel_tools::LineSyntax::Timed, 'A', "-1"},
        {"1.5 1 -2", qel_tools::LineSyntax::Timed, 'B', "-2"},
        {"-5 7 9", qel_tools::LineSyntax::Pair, 0, ""}, // the wrong number of fields first
        {"- 7", qel_tools::LineSyntax::Pair, 0, ""},
        {"-x 7", qel_tools::LineSyntax::Pair, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const InputLine got = qel_tools::parse_line(c.text, c.syntax);
        EXPECT_EQ(got.kind, Kind::Malformed);
        EXPECT_EQ(got.negative, c.field);
        EXPECT_EQ(got.negative_value, c.value);
    }
}

TEST(InputLines, ExactlyTheFieldsOfEachSyntax) {
    const std::vector<LineCase> cases{
        {"1 2", P, M, 1, 2},
        {"  300\t\t200  ", P, M, 300, 200},
        {"65535 0", P, M, 65535, 0},
        {"0000000000000000000000000000000000000000001 02", P, M, 1, 2}, // any number of leading zeros
        {"", Skip, Skip},
        {" \t ", Skip, Skip},
        // A time and a pair on standard input is a mistake, not a command.
        {"12.345678 300 200", M, T, 300, 200, 12345678},
        {"1 2 3", M, T, 2, 3, 1000000},
        {"0 1 2", M, T, 1, 2, 0},
        {"1.5 1 2", M, T, 1, 2, 1500000},
        {"1.1234567 1 2", M, T, 1, 2, 1123456}, // finer than a microsecond is cut
        // Files from any editor: one CR before the end, comments.
        {"1 2\r", P, M, 1, 2},
        {"0.5 1 2\r", M, T, 1, 2, 500000},
        {"\r", Skip, Skip},
        {"1 2\r\r", M, M},
        {"1\r2", M, M},
        {"\r1 2", M, M},
        {"# steering test", Skip, Skip},
        {"  \t#", Skip, Skip},
        {"#1 2", Skip, Skip},
        {"1 2 # forward", M, M},
        {"1 #2", M, M},
        // What a fuzzer found: a long token split in two, NUL ending a line
        // early or passing for blank, and \v \f splitting values.
        {std::string(31, '0') + "1", M, M}, // one value, not the pair (0, 1)
        {"\0"s, M, M},
        {"1 2\0junk"s, M, M},
        {"\0 1 2"s, M, M},
        {"1\v2", M, M},
        {"1\f2", M, M},
        {"\v", M, M},
        {"1", M, M},
        {"1 2 3 4", M, M},
        {"65536 0", M, M},
        {"-1 0", M, M},
        {"+1 0", M, M},
        {"0x10 0", M, M},
        {"1,2", M, M},
        {"1. 1 2", M, M},
        {".5 1 2", M, M},
        {"1.x 1 2", M, M},
        {"1 2 3.5", M, M},
        {"forward", M, M},
    };
    for (const LineCase &c : cases) {
        const std::string shown = qel_tools::shown_line(c.text);
        for (const auto syntax : {qel_tools::LineSyntax::Pair, qel_tools::LineSyntax::Timed}) {
            const InputLine got = qel_tools::parse_line(c.text, syntax);
            const Kind want = syntax == qel_tools::LineSyntax::Pair ? c.on_stdin : c.in_log;
            EXPECT_EQ(got.kind, want) << '"' << shown << '"';
            if (got.kind == Kind::Pair || got.kind == Kind::Timed) {
                EXPECT_EQ(got.pair.first, c.a) << shown;
                EXPECT_EQ(got.pair.second, c.b) << shown;
                EXPECT_EQ(got.time_us, got.kind == Kind::Timed ? c.time_us : 0U) << shown;
            }
        }
    }
    // The long token that used to split is the value it spells.
    EXPECT_EQ(qel_tools::parse_line(std::string(31, '0') + "1 " + std::string(40, '0') + "7", qel_tools::LineSyntax::Pair)
                  .pair,
              (qel_tools::Pair{1, 7}));
}

TEST(InputLines, ShownWithInvisibleBytesEscaped) {
    EXPECT_EQ(qel_tools::shown_line("1 2\0junk"s), "1 2\\0junk");
    EXPECT_EQ(qel_tools::shown_line("a\tb\vc\fd\re\x7f\xff\"\\"), "a\\tb\\vc\\fd\\re\\x7f\\xff\\\"\\\\");
    EXPECT_EQ(qel_tools::shown_line(std::string(70, '7')), std::string(60, '7') + "...");
}

TEST(InputLines, SplitterKeepsNulsAndCutsEndlessLines) {
    qel_tools::LineSplitter splitter;
    std::vector<std::pair<std::string, bool>> lines;
    auto keep = [&](std::string_view line, bool cut) { lines.emplace_back(std::string(line), cut); };
    const std::string input = "1 2\n3\0 4\n"s + std::string(5000, '9') + "\n5 6";
    for (const char c : input) splitter.feed(&c, 1, keep); // byte by byte, as a slow pipe gives it
    splitter.finish(keep);
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], (std::pair<std::string, bool>{"1 2", false}));
    EXPECT_EQ(lines[1], (std::pair<std::string, bool>{"3\0 4"s, false}));
    EXPECT_EQ(lines[2].first, std::string(qel_tools::LineSplitter::kMaxLineBytes, '9'));
    EXPECT_TRUE(lines[2].second);
    EXPECT_EQ(lines[3], (std::pair<std::string, bool>{"5 6", false}));
}

TEST(Rates, OnlyTheLibrarysSix) {
    for (const char *good : {"2400", "4800", "9600", "38400", "115200", "460800", "0115200"}) {
        EXPECT_NE(qel_tools::find_rate(good), nullptr) << good;
    }
    for (const char *bad : {"57600", "19200", "230400", "0", "", "9600 ", "fast", "-9600", "99999999999999999999"}) {
        EXPECT_EQ(qel_tools::find_rate(bad), nullptr) << bad;
    }
    EXPECT_EQ(qel_tools::find_rate("38400")->code, static_cast<speed_t>(B38400));
    EXPECT_EQ(qel_tools::rate_list(), "2400, 4800, 9600, 38400, 115200, 460800");
}

// --- the command line ---------------------------------------------------------------

qel_tools::SendArgs parse(std::vector<std::string> words) {
    words.insert(words.begin(), "qel-send");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return qel_tools::parse_send_args(static_cast<int>(words.size()), argv.data());
}

using Action = qel_tools::SendArgs::Action;
using Source = qel_tools::SendOptions::Source;

TEST(SendArguments, OptionsGoAnywhere) {
    const auto a = parse({"/dev/ttyUSB0", "-q", "300", "200", "--rate=9600", "1", "2", "-i", "50"});
    ASSERT_EQ(a.action, Action::Run) << a.error;
    EXPECT_EQ(a.options.device, "/dev/ttyUSB0");
    EXPECT_EQ(a.options.rate, 9600);
    EXPECT_EQ(a.options.interval_ms, 50);
    EXPECT_TRUE(a.options.quiet);
    EXPECT_EQ(a.options.source, Source::Arguments);
    EXPECT_EQ(a.options.pairs, (std::vector<qel_tools::Pair>{{300, 200}, {1, 2}}));

    const auto stdin_run = parse({"-r", "460800", "dev", "-"});
    ASSERT_EQ(stdin_run.action, Action::Run) << stdin_run.error;
    EXPECT_EQ(stdin_run.options.rate, 460800);
    EXPECT_EQ(stdin_run.options.source, Source::Stdin);

    const auto replay = parse({"--replay", "run.log", "--speed=2.5", "dev"});
    ASSERT_EQ(replay.action, Action::Run) << replay.error;
    EXPECT_EQ(replay.options.source, Source::Replay);
    EXPECT_EQ(replay.options.replay_file, "run.log");
    EXPECT_DOUBLE_EQ(replay.options.speed, 2.5);

    // After "--", a value may look like an option.
    EXPECT_EQ(parse({"dev", "--", "-1", "2"}).error, "A is negative (-1); values are 0..65535");
    EXPECT_EQ(parse({"--", "dev", "1", "2"}).options.pairs, (std::vector<qel_tools::Pair>{{1, 2}}));
    EXPECT_EQ(parse({"dev", "-h", "1"}).action, Action::Help);
    EXPECT_EQ(parse({"--version"}).action, Action::Version);

    const auto driving = parse({"--stop=0,32768", "--deadman", "200", "--repeat=50", "--reconnect", "--force", "dev", "-"});
    ASSERT_EQ(driving.action, Action::Run) << driving.error;
    EXPECT_TRUE(driving.options.has_stop);
    EXPECT_EQ(driving.options.stop, (qel_tools::Pair{0, 32768}));
    EXPECT_EQ(driving.options.deadman_ms, 200);
    EXPECT_DOUBLE_EQ(driving.options.repeat_hz, 50.0);
    EXPECT_TRUE(driving.options.reconnect);
    EXPECT_TRUE(driving.options.force);
    EXPECT_FALSE(driving.options.loop);
    const auto looped = parse({"--replay=f", "--loop", "--repeat", "2.5", "--stop", "1,2", "--deadman=5", "dev"});
    ASSERT_EQ(looped.action, Action::Run) << looped.error;
    EXPECT_TRUE(looped.options.loop);
    EXPECT_DOUBLE_EQ(looped.options.repeat_hz, 2.5);
    // --repeat and --stop go with pairs on the command line too.
    EXPECT_EQ(parse({"--repeat=10", "--stop=0,0", "dev", "1", "2"}).action, Action::Run);
}

TEST(SendArguments, UsageErrorsSayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "missing DEVICE"},
        {{"dev"}, "missing A B values after DEVICE (or '-' to read them from standard input)"},
        {{"dev", "1", "2", "3"}, "missing B for the last A: values come in A B pairs"},
        {{"dev", "fast", "2"}, "A is not a number 0..65535: 'fast'"},
        {{"dev", "1", "65536"}, "B is not a number 0..65535: '65536'"},
        {{"dev", "1", ""}, "B is not a number 0..65535: ''"},
        {{"--rate", "57600", "dev", "1", "2"},
         "--rate '57600' is not a rate of the line; use one of 2400, 4800, 9600, 38400, 115200, 460800"},
        {{"--rate"}, "option --rate needs a value"},
        {{"dev", "1", "2", "-i"}, "option --interval-ms needs a value"},
        {{"-i", "soon", "dev", "1", "2"}, "--interval-ms needs a whole number of milliseconds 0..3600000, got 'soon'"},
        {{"--quiet=yes", "dev", "1", "2"}, "option --quiet takes no value"},
        {{"--speed", "9600", "dev", "1", "2"}, "--speed needs a number above 0, at most 1000, got '9600'"},
        {{"--speed", "2", "dev", "1", "2"}, "--speed goes with --replay"},
        {{"--replay", "f", "-i", "5", "dev"}, "--interval-ms does not go with --replay, which keeps the recorded timing"},
        {{"--replay", "f", "dev", "1"}, "with --replay, nothing may follow DEVICE: got '1'"},
        {{"dev", "-", "1"}, "nothing may follow '-': got '1'"},
        {{"-x", "dev", "1", "2"}, "invalid option '-x'"},
        {{"--fast", "dev", "1", "2"}, "invalid option '--fast'"},
        {{"", "1", "2"}, "DEVICE is empty"},
        // A negative value is a value out of range, not an option.
        {{"dev", "300", "-200"}, "B is negative (-200); values are 0..65535"},
        {{"dev", "-5", "1"}, "A is negative (-5); values are 0..65535"},
        {{"-i", "5", "dev", "1", "2", "3", "-4"}, "B is negative (-4); values are 0..65535"},
        {{"--stop", "1,2", "dev", "-7", "2"}, "A is negative (-7); values are 0..65535"},
        {{"-9x", "dev", "1", "2"}, "-9x: not a value in 0..65535"},
        {{"--stop", "0", "dev", "1", "2"}, "--stop needs A,B with A and B in 0..65535, got '0'"},
        {{"--stop=1,65536", "dev", "1", "2"}, "--stop needs A,B with A and B in 0..65535, got '1,65536'"},
        {{"--stop=1,2,3", "dev", "1", "2"}, "--stop needs A,B with A and B in 0..65535, got '1,2,3'"},
        {{"--stop=,", "dev", "1", "2"}, "--stop needs A,B with A and B in 0..65535, got ','"},
        {{"--stop", "0,0", "--deadman=0", "dev", "-"}, "--deadman needs a whole number of milliseconds 1..3600000, got '0'"},
        {{"--deadman=100", "dev", "-"}, "--deadman needs --stop, the frame it sends"},
        {{"--stop=0,0", "--deadman=100", "dev", "1", "2"}, "--deadman goes with standard input (-) or --replay"},
        {{"--repeat=0", "dev", "-"}, "--repeat needs a rate in Hz above 0, at most 1000, got '0'"},
        {{"--repeat=1001", "dev", "-"}, "--repeat needs a rate in Hz above 0, at most 1000, got '1001'"},
        {{"--repeat=fast", "dev", "-"}, "--repeat needs a rate in Hz above 0, at most 1000, got 'fast'"},
        {{"--loop", "dev", "-"}, "--loop goes with --replay"},
        {{"--reconnect=yes", "dev", "-"}, "option --reconnect takes no value"},
    };
    for (const auto &c : cases) {
        const auto got = parse(c.first);
        EXPECT_EQ(got.action, Action::Usage) << c.second;
        EXPECT_EQ(got.error, c.second);
    }
}

// --- pacing ------------------------------------------------------------------------------

// A clock of our own: the sender wakes late by a jitter, sending takes a
// while, and now and then the machine stalls for longer than a period.
TEST(RepeatPacing, AbsoluteScheduleDoesNotDrift) {
    constexpr int64_t kMs = 1000000;
    qel_tools::RepeatSchedule schedule(50);
    int64_t now = 5 * kMs;
    schedule.restart(now);
    const int64_t begin = now;
    uint64_t sent = 0;
    uint32_t noise = 12345;
    while (true) {
        noise = noise * 1103515245U + 12345U;
        int64_t woke = std::max(now, schedule.due_ns()) + static_cast<int64_t>(noise % 4000) * 1000; // 0..4 ms late
        if (sent % 100 == 99) woke += 30 * kMs; // a stall of one and a half periods
        if (woke - begin > 10000 * kMs) break;
        EXPECT_GE(woke, schedule.due_ns());
        now = woke + 700000; // the frame takes 0.7 ms at 115200 bit/s
        ++sent;
        schedule.advance(now);
        // Never a burst: the next slot is always ahead, at most a period away.
        EXPECT_GT(schedule.due_ns(), now);
        EXPECT_LE(schedule.due_ns() - now, 20 * kMs);
    }
    // 50 Hz for 10 s: 500 slots, less the four skipped in the stalls (a
    // relative sleep would lose one slot in eight to the late wake-ups).
    EXPECT_GE(sent, 494U);
    EXPECT_LE(sent, 500U);
}

TEST(RepeatPacing, SlotsComeFromTheAnchor) {
    qel_tools::RepeatSchedule schedule(3); // a period that is no whole number of ns
    schedule.restart(1000);
    EXPECT_EQ(schedule.due_ns(), 1000 + 333333333);
    for (int i = 0; i < 2; ++i) schedule.advance(schedule.due_ns());
    EXPECT_EQ(schedule.due_ns(), 1000 + 1000000000);
    // Far behind: the next slot after now, not the backlog.
    schedule.advance(1000 + 5100000000LL);
    EXPECT_EQ(schedule.due_ns(), 1000 + 5333333333LL);
    // A new command sets a new anchor.
    schedule.restart(7);
    EXPECT_EQ(schedule.due_ns(), 7 + 333333333);
}

TEST(ReplayTiming, PassesFollowOneAnother) {
    const std::vector<uint64_t> times{2000000, 2100000, 2400000}; // 2.0 s, 2.1 s, 2.4 s
    const std::vector<std::pair<std::size_t, uint64_t>> slots{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}};
    // Each pass: the 0.4 s from first to last, then the 0.2 s average gap.
    const std::vector<int64_t> want_ms{0, 100, 400, 600, 700, 1000, 1200};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(qel_tools::replay_due_ns(times, slots[i].first, slots[i].second, 1.0), want_ms[i] * 1000000) << i;
        EXPECT_EQ(qel_tools::replay_due_ns(times, slots[i].first, slots[i].second, 2.0), want_ms[i] * 500000) << i;
    }
    // One frame, or all at once: passes 1 ms apart, never a flood.
    EXPECT_EQ(qel_tools::replay_due_ns({7}, 0, 3, 1.0), 3000000);
    EXPECT_EQ(qel_tools::replay_due_ns({5, 5}, 1, 1, 1.0), 1000000);
}

} // namespace
