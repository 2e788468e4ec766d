// qel-send's parsers: input lines, values, times, the command line, and the
// rate table both tools share.

#include "send_input.h"
#include "tool_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qel_tools::InputLine;
using Kind = qel_tools::InputLine::Kind;
using namespace std::string_literals;

// Checks qel-send's parsers and the shared rate table against inputs with known results, without a
// device. Text input is tested in two stages, LineSplitter cutting a stream into lines and
// parse_line judging one line, while the command line goes through the local parse helper, which
// builds an argv. The table loops use EXPECT and name the row in the message, so one wrong row
// does not hide the rest. Literals with a NUL inside carry the s suffix, since a conversion from a
// plain literal would stop at the NUL.
struct LineCase {
    std::string text;
    Kind kind;
    uint16_t a = 0;
    uint16_t b = 0;
    // Microseconds, so a time of 12.345678 becomes 12345678. Pair rows leave it 0, and parse_line
    // must do the same.
    uint64_t time_us = 0;
};

TEST(InputLines, ExactlyTwoDecimalFieldsOrALogLine) {
    // The number of fields picks the kind: two make a Pair, three a Timed line. Only the first of
    // three may have a fraction, with digits on both sides of the point, so "1 2 3.5", "1. 1 2"
    // and ".5 1 2" all fail. Space and tab are the only separators, which makes a trailing
    // carriage return an error too.
    const std::vector<LineCase> cases{
        {"1 2", Kind::Pair, 1, 2},
        {"  300\t\t200  ", Kind::Pair, 300, 200},
        {"65535 0", Kind::Pair, 65535, 0},
        {"0000000000000000000000000000000000000000001 02", Kind::Pair, 1, 2}, // any number of leading zeros
        {"", Kind::Blank},
        {" \t ", Kind::Blank},
        {"12.345678 300 200", Kind::Timed, 300, 200, 12345678},
        {"0 1 2", Kind::Timed, 1, 2, 0},
        {"1.5 1 2", Kind::Timed, 1, 2, 1500000},
        {"1.1234567 1 2", Kind::Timed, 1, 2, 1123456}, // finer than a microsecond is cut
        // What a fuzzer found: a long token split in two, NUL ending a line
        // early or passing for blank, and \v \f splitting values.
        {std::string(31, '0') + "1", Kind::Malformed}, // one value, not the pair (0, 1)
        {"\0"s, Kind::Malformed},
        {"1 2\0junk"s, Kind::Malformed},
        {"\0 1 2"s, Kind::Malformed},
        {"1\v2", Kind::Malformed},
        {"1\f2", Kind::Malformed},
        {"\v", Kind::Malformed},
        {"1 2\r", Kind::Malformed},
        {"1", Kind::Malformed},
        {"1 2 3 4", Kind::Malformed},
        {"65536 0", Kind::Malformed},
        {"-1 0", Kind::Malformed},
        {"+1 0", Kind::Malformed},
        {"0x10 0", Kind::Malformed},
        {"1,2", Kind::Malformed},
        {"1. 1 2", Kind::Malformed},
        {".5 1 2", Kind::Malformed},
        {"1.x 1 2", Kind::Malformed},
        {"1 2 3.5", Kind::Malformed},
        {"forward", Kind::Malformed},
    };
    for (const LineCase &c : cases) {
        const InputLine got = qel_tools::parse_line(c.text);
        // Some rows hold NUL and control bytes, which would garble a failure message if written
        // raw.
        const std::string shown = qel_tools::shown_line(c.text);
        EXPECT_EQ(got.kind, c.kind) << '"' << shown << '"';
        // The other kinds carry no values, so nothing is claimed about the remaining fields.
        if (got.kind == Kind::Pair || got.kind == Kind::Timed) {
            EXPECT_EQ(got.pair.first, c.a) << shown;
            EXPECT_EQ(got.pair.second, c.b) << shown;
            EXPECT_EQ(got.time_us, c.time_us) << shown;
        }
    }
    // The long token that used to split is the value it spells.
    EXPECT_EQ(qel_tools::parse_line(std::string(31, '0') + "1 " + std::string(40, '0') + "7").pair,
              (qel_tools::Pair{1, 7}));
}

TEST(InputLines, ShownWithInvisibleBytesEscaped) {
    EXPECT_EQ(qel_tools::shown_line("1 2\0junk"s), "1 2\\0junk");
    // Bytes with a short escape use it, and 0x7f and 0xff become two hex digits. Quote and
    // backslash are escaped as well, so the result can stand inside quotes.
    EXPECT_EQ(qel_tools::shown_line("a\tb\vc\fd\re\x7f\xff\"\\"), "a\\tb\\vc\\fd\\re\\x7f\\xff\\\"\\\\");
    EXPECT_EQ(qel_tools::shown_line(std::string(70, '7')), std::string(60, '7') + "...");
}

TEST(InputLines, SplitterKeepsNulsAndCutsEndlessLines) {
    qel_tools::LineSplitter splitter;
    std::vector<std::pair<std::string, bool>> lines;
    // The line arrives as a view, so it is copied to outlive the callback.
    auto keep = [&](std::string_view line, bool cut) { lines.emplace_back(std::string(line), cut); };
    const std::string input = "1 2\n3\0 4\n"s + std::string(5000, '9') + "\n5 6";
    for (const char c : input) splitter.feed(&c, 1, keep); // byte by byte, as a slow pipe gives it
    // The input does not end in a newline, so "5 6" is still held back and only finish hands it
    // over.
    splitter.finish(keep);
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], (std::pair<std::string, bool>{"1 2", false}));
    EXPECT_EQ(lines[1], (std::pair<std::string, bool>{"3\0 4"s, false}));
    // The 5000 nines come out as one shortened line with cut set. The surplus is dropped up to the
    // newline and does not turn into further lines, or there would be more than four.
    EXPECT_EQ(lines[2].first, std::string(qel_tools::LineSplitter::kMaxLineBytes, '9'));
    EXPECT_TRUE(lines[2].second);
    EXPECT_EQ(lines[3], (std::pair<std::string, bool>{"5 6", false}));
}

TEST(Rates, OnlyTheLibrarysSix) {
    // The rate is read as a number and not matched as text, so a leading zero does no harm.
    for (const char *good : {"2400", "4800", "9600", "38400", "115200", "460800", "0115200"}) {
        EXPECT_NE(qel_tools::find_rate(good), nullptr) << good;
    }
    // 57600, 19200 and 230400 are real line rates but not in the table; the last entry is too
    // large for 64 bits.
    for (const char *bad : {"57600", "19200", "230400", "0", "", "9600 ", "fast", "-9600", "99999999999999999999"}) {
        EXPECT_EQ(qel_tools::find_rate(bad), nullptr) << bad;
    }
    // code holds the termios constant, which need not equal the rate as a number.
    EXPECT_EQ(qel_tools::find_rate("38400")->code, static_cast<speed_t>(B38400));
    // The same text ends the --rate usage error below, so a change to the table alters both
    // expectations.
    EXPECT_EQ(qel_tools::rate_list(), "2400, 4800, 9600, 38400, 115200, 460800");
}

// --- the command line ---------------------------------------------------------------

qel_tools::SendArgs parse(std::vector<std::string> words) {
    // The insert must come before the pointers are taken, because it moves the strings. words is a
    // copy owned by this call, so the pointers last until parse_send_args returns.
    words.insert(words.begin(), "qel-send");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // As in main, argv ends in a null pointer that argc does not count.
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
    EXPECT_EQ(parse({"dev", "--", "-1", "2"}).error, "A is not a number 0..65535: '-1'");
    EXPECT_EQ(parse({"--", "dev", "1", "2"}).options.pairs, (std::vector<qel_tools::Pair>{{1, 2}}));
    // Help wins over a usage error: the lone 1 has no B, yet none is reported.
    EXPECT_EQ(parse({"dev", "-h", "1"}).action, Action::Help);
    EXPECT_EQ(parse({"--version"}).action, Action::Version);
}

TEST(SendArguments, UsageErrorsSayWhatIsWrong) {
    // The text is compared whole, so rewording a message means changing its row. A known option is
    // named by its long form even when the short one was typed, as -i shows. A value is checked
    // before the combination: --speed 9600 fails on its range, and only --speed 2 gets as far as
    // the missing --replay.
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
    };
    for (const auto &c : cases) {
        const auto got = parse(c.first);
        EXPECT_EQ(got.action, Action::Usage) << c.second;
        EXPECT_EQ(got.error, c.second);
    }
}

} // namespace
