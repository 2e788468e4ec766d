/*
 * Turns the text qel-send is given into checked values: numbers, whole input lines and the
 * argument list. parse_line() and parse_send_args() both take frame values through parse_value(),
 * and --speed borrows parse_time_us() to read its factor as a count of millionths. Failures are
 * returned, as false, a Malformed line or a Usage action with its message, and the caller decides
 * what to do with them. parse_send_args() works through getopt's global variables, so two calls
 * must not overlap.
 */
#include "send_input.h"

#include "tool_common.h"

#include <getopt.h>

namespace qel_tools {

// The limit of 65535 is what makes the narrowing cast lossless. On false, out is not touched.
bool parse_value(std::string_view text, uint16_t &out) {
    uint64_t v = 0;
    if (!parse_decimal(text, 65535, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool parse_time_us(std::string_view text, uint64_t &out) {
    // The limit also keeps the sum below from overflowing: 10^12 seconds are 10^18 microseconds,
    // and 64 bits hold about 1.8 * 10^19.
    constexpr uint64_t kMaxSeconds = 1000000000000ULL; // far beyond any recording
    const std::size_t dot = text.find('.');
    uint64_t seconds = 0;
    // Without a dot, find() gives npos and substr() then yields the whole text.
    if (!parse_decimal(text.substr(0, dot), kMaxSeconds, seconds)) return false;
    uint64_t us = 0;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty()) return false;
        std::size_t digits = 0;
        for (const char c : fraction) {
            // Digits after the sixth are dropped but still checked, so "1.0000000x" is refused.
            if (c < '0' || c > '9') return false;
            if (digits < 6) { // finer than a microsecond does not count
                us = us * 10 + static_cast<uint64_t>(c - '0');
                ++digits;
            }
        }
        // Scales a short fraction up to microseconds: "1.5" leaves us = 5 after one digit, five
        // more rounds make it 500000, and the result is 1500000.
        for (; digits < 6; ++digits) us *= 10;
    }
    out = seconds * 1000000 + us;
    return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

InputLine parse_line(std::string_view line) {
    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t at = 0;
    InputLine result;
    while (at < line.size()) {
        if (is_blank(line[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && !is_blank(line[end])) ++end;
        // A fourth field ends the parse before it could be stored past the end of fields.
        if (count == 3) {
            result.kind = InputLine::Kind::Malformed;
            return result;
        }
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    const bool timed = count == 3;
    if (count == 0) return result; // blank
    // Every early return from here on reports Malformed; the kind changes only once all fields
    // have parsed. A malformed line may still carry a time or a first value, so check kind before
    // using them.
    result.kind = InputLine::Kind::Malformed;
    if (count < 2) return result;
    // A time stamp shifts the values by one field: "1.5 10 20" takes its pair from fields 1 and 2,
    // "10 20" from 0 and 1.
    const std::size_t first = timed ? 1 : 0;
    if (timed && !parse_time_us(fields[0], result.time_us)) return result;
    if (!parse_value(fields[first], result.pair.first) || !parse_value(fields[first + 1], result.pair.second)) {
        return result;
    }
    result.kind = timed ? InputLine::Kind::Timed : InputLine::Kind::Pair;
    return result;
}

namespace {

// Starting at 256 keeps these codes clear of the option letters and of getopt's ':' and '?'.
enum LongOnly : int { kVersion = 256, kReplay, kSpeed };

const option kLongOptions[] = {
    {"rate", required_argument, nullptr, 'r'},
    {"interval-ms", required_argument, nullptr, 'i'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"replay", required_argument, nullptr, kReplay},
    {"speed", required_argument, nullptr, kSpeed},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long return ':' for a missing argument, apart from '?' for an
// unknown option.
constexpr const char kShortOptions[] = ":r:i:qh";

// "--speed": a positive number, at most 1000, with an optional fraction.
bool parse_speed(std::string_view text, double &out) {
    uint64_t us = 0;
    // us counts millionths here: "2.5" gives 2500000 and so 2.5. "0.0000001" is cut to 0 and
    // refused like a plain zero.
    if (!parse_time_us(text, us) || us == 0 || us > 1000ULL * 1000000) return false;
    out = static_cast<double>(us) / 1e6;
    return true;
}

// Starts from a fresh result, so options read before the error are not passed on.
SendArgs usage(std::string what) {
    SendArgs r;
    r.action = SendArgs::Action::Usage;
    r.error = std::move(what);
    return r;
}

std::string quoted(const char *text) { return "'" + shown_line(text) + "'"; }

} // namespace

SendArgs parse_send_args(int argc, char **argv) {
    SendArgs result;
    SendOptions &o = result.options;
    bool interval_given = false;
    bool speed_given = false;
    bool replay = false;

    opterr = 0; // messages are ours
    optind = 0; // start afresh, whatever an earlier call left
    for (;;) {
        const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        const char *value = optarg;
        switch (c) {
        case 'r': {
            const Rate *rate = find_rate(value);
            if (rate == nullptr) return usage(bad_rate_message("--rate", shown_line(value)));
            o.rate = rate->bps;
            break;
        }
        case 'i': {
            uint64_t ms = 0;
            if (!parse_decimal(value, 3600000, ms)) {
                return usage("--interval-ms needs a whole number of milliseconds 0..3600000, got " + quoted(value));
            }
            o.interval_ms = static_cast<long>(ms);
            interval_given = true;
            break;
        }
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            // Returns at once, so mistakes later on the command line go unreported; one that comes
            // earlier still wins.
            result.action = SendArgs::Action::Help;
            return result;
        case kVersion:
            result.action = SendArgs::Action::Version;
            return result;
        case kReplay:
            o.replay_file = value;
            replay = true;
            if (o.replay_file.empty()) return usage("--replay needs a file name");
            break;
        case kSpeed:
            if (!parse_speed(value, o.speed)) {
                return usage("--speed needs a number above 0, at most 1000, got " + quoted(value));
            }
            speed_given = true;
            break;
        default: // ':' or '?'
            return usage(option_error(c, kLongOptions, argc, argv));
        }
    }

    // Checked after the loop because the options may come in either order.
    if (speed_given && !replay) return usage("--speed goes with --replay");
    if (interval_given && replay) return usage("--interval-ms does not go with --replay, which keeps the recorded timing");

    // getopt_long has moved the operands behind the options, so optind is the index of DEVICE.
    int i = optind;
    if (i >= argc) return usage("missing DEVICE");
    o.device = argv[i++];
    if (o.device.empty()) return usage("DEVICE is empty");
    if (replay) {
        if (i != argc) return usage("with --replay, nothing may follow DEVICE: got " + quoted(argv[i]));
        o.source = SendOptions::Source::Replay;
        return result;
    }
    if (i < argc && std::string_view(argv[i]) == "-") {
        if (i + 1 != argc) return usage("nothing may follow '-': got " + quoted(argv[i + 1]));
        o.source = SendOptions::Source::Stdin;
        return result;
    }
    if (i >= argc) return usage("missing A B values after DEVICE (or '-' to read them from standard input)");
    // Has to come before the loop, which reads argv[i + 1]: with an odd count the last step would
    // read the null pointer that ends argv.
    if ((argc - i) % 2 != 0) return usage("missing B for the last A: values come in A B pairs");
    for (; i < argc; i += 2) {
        Pair p;
        if (!parse_value(argv[i], p.first)) return usage("A is not a number 0..65535: " + quoted(argv[i]));
        if (!parse_value(argv[i + 1], p.second)) return usage("B is not a number 0..65535: " + quoted(argv[i + 1]));
        o.pairs.push_back(p);
    }
    return result;
}

} // namespace qel_tools
