// SPDX-License-Identifier: MIT
#include "send_input.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "tool_common.h"

#include <getopt.h>

namespace qel_tools {

// The range check is done in 64 bits with 65535 as the limit, so the narrowing cast cannot lose
// anything. out is written only on success, so a caller keeps its earlier value when the text is
// refused.
bool parse_value(std::string_view text, uint16_t &out) {
    uint64_t v = 0;
    if (!parse_decimal(text, 65535, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Builds the time from integers alone: whole seconds, then the fraction as a count of
// microseconds. "1.5" gives seconds 1 and us 5 after one digit, padded to 500000, so out is
// 1500000. parse_speed and parse_hz use the same parser for plain decimal numbers. out stays
// untouched on failure.
bool parse_time_us(std::string_view text, uint64_t &out) {
    // The limit also keeps the sum below in range: 10^12 seconds are 10^18 microseconds, which
    // fits in 64 bits with the fraction added.
    constexpr uint64_t kMaxSeconds = 1000000000000ULL; // far beyond any recording
    const std::size_t dot = text.find('.');
    uint64_t seconds = 0;
    // Without a dot, dot is npos and substr gives the whole text.
    if (!parse_decimal(text.substr(0, dot), kMaxSeconds, seconds)) return false;
    uint64_t us = 0;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        // "1." is refused: a dot must have at least one digit after it.
        if (fraction.empty()) return false;
        std::size_t digits = 0;
        for (const char c : fraction) {
            // This check stands before the six-digit cut, so that "1.1234567x" is refused although
            // its tail would not count.
            if (c < '0' || c > '9') return false;
            if (digits < 6) { // finer than a microsecond does not count
                us = us * 10 + static_cast<uint64_t>(c - '0');
                ++digits;
            }
        }
        // Scales a short fraction to microseconds: ".25" leaves us at 25 after two digits, and
        // four more steps make it 250000.
        for (; digits < 6; ++digits) us *= 10;
    }
    out = seconds * 1000000 + us;
    return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Works in two stages: first the line is cut into at most three fields, then their number and
// contents are checked against the syntax. The fields are views into line, so they live no longer
// than the caller's buffer; only negative_value is copied out.
InputLine parse_line(std::string_view line, LineSyntax syntax) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t at = 0;
    InputLine result;
    while (at < line.size()) {
        if (is_blank(line[at])) {
            ++at;
            continue;
        }
        // Only a '#' that starts the first field makes a comment. In "1 2 #x" the "#x" is a third
        // field, and the line is malformed under either syntax.
        if (count == 0 && line[at] == '#') return result; // a comment
        std::size_t end = at;
        while (end < line.size() && !is_blank(line[end])) ++end;
        // A fourth field fits neither syntax, and stopping here keeps the write below within the
        // array.
        if (count == 3) {
            result.kind = InputLine::Kind::Malformed;
            return result;
        }
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    const bool timed = syntax == LineSyntax::Timed;
    if (count == 0) return result; // blank
    // Set ahead of the checks, so that every early return from here on reports a malformed line.
    // Only the end of the function replaces it. time_us and pair may be partly filled by then, so
    // they mean something only when kind is Timed or Pair.
    result.kind = InputLine::Kind::Malformed;
    if (count != (timed ? 3U : 2U)) return result;
    const std::size_t first = timed ? 1 : 0;
    if (timed && !parse_time_us(fields[0], result.time_us)) return result;
    // Looks for negative numbers before the values are parsed, because parsing would refuse "-5"
    // like any other bad text and the caller could not say why. A is looked at first, so "-1 -2"
    // reports A. The limit is the largest 64-bit value, so "-70000" still counts as a negative
    // number; "-x" does not.
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string_view field = fields[first + k];
        uint64_t magnitude = 0;
        if (field.size() > 1 && field[0] == '-' && parse_decimal(field.substr(1), UINT64_MAX, magnitude)) {
            result.negative = k == 0 ? 'A' : 'B';
            result.negative_value = std::string(field);
            return result;
        }
    }
    if (!parse_value(fields[first], result.pair.first) || !parse_value(fields[first + 1], result.pair.second)) {
        return result;
    }
    result.kind = timed ? InputLine::Kind::Timed : InputLine::Kind::Pair;
    return result;
}

namespace {

// Codes for options without a short form. They start at 256, above any character, so they cannot
// collide with 'r' or 'i', or with the ':' and '?' that getopt_long returns for errors.
enum LongOnly : int {
    kVersion = 256,
    kReplay,
    kSpeed,
    kStop,
    kDeadman,
    kRepeat,
    kReconnect,
    kLoop,
    kForce,
    kTrace,
    kUdevRule,
    kListen,
    kListenGroup,
    kSource,
    kLock,
};

// field_of walks this table too, up to the entry with the null name. has_arg decides there whether
// an option takes the next word, so it matters beyond getopt_long.
const option kLongOptions[] = {
    {"rate", required_argument, nullptr, 'r'},
    {"interval-ms", required_argument, nullptr, 'i'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"replay", required_argument, nullptr, kReplay},
    {"speed", required_argument, nullptr, kSpeed},
    {"stop", required_argument, nullptr, kStop},
    {"deadman", required_argument, nullptr, kDeadman},
    {"repeat", required_argument, nullptr, kRepeat},
    {"reconnect", no_argument, nullptr, kReconnect},
    {"loop", no_argument, nullptr, kLoop},
    {"force", no_argument, nullptr, kForce},
    {"trace", required_argument, nullptr, kTrace},
    {"udev-rule", required_argument, nullptr, kUdevRule},
    {"listen", required_argument, nullptr, kListen},
    {"listen-group", required_argument, nullptr, kListenGroup},
    {"source", required_argument, nullptr, kSource},
    {"lock", required_argument, nullptr, kLock},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long return ':' for a missing argument and '?' for an unknown
// option, so that the two can be told apart. The ':' after r and i marks an argument, which
// takes_argument reads as well.
constexpr const char kShortOptions[] = ":r:i:qh";

// "--speed": a positive number, at most 1000, with an optional fraction.
bool parse_speed(std::string_view text, double &out) {
    // The value is held in millionths: "2.5" becomes 2500000 and then 2.5. Testing for 0 after the
    // cut to six digits also refuses "0.0000001", which would otherwise become a speed of 0 and a
    // division by zero in replay_due_ns.
    uint64_t us = 0;
    if (!parse_time_us(text, us) || us == 0 || us > 1000ULL * 1000000) return false;
    out = static_cast<double>(us) / 1e6;
    return true;
}

// "--repeat": a rate above 0, at most 1000 Hz, with an optional fraction.
bool parse_hz(std::string_view text, double &out) {
    // Same steps as parse_speed. The result must be above 0, since RepeatSchedule divides by it,
    // and since a repeat_hz of 0 stands for no repeating.
    uint64_t us = 0;
    if (!parse_time_us(text, us) || us == 0 || us > 1000ULL * 1000000) return false;
    out = static_cast<double>(us) / 1e6;
    return true;
}

// "--stop": "A,B".
bool parse_stop(std::string_view text, Pair &out) {
    // Splits at the first comma. In "1,2,3" the second part is "2,3", which parse_value refuses.
    // out.first may already be set when B fails, so out counts only when this returns true.
    const std::size_t comma = text.find(',');
    return comma != std::string_view::npos && parse_value(text.substr(0, comma), out.first) &&
           parse_value(text.substr(comma + 1), out.second);
}

// A word such as "-200" that getopt took for options: a negative value.
bool looks_negative(const char *word) { return word[0] == '-' && word[1] >= '0' && word[1] <= '9'; }

std::string negative_message(char field, const char *word) {
    return std::string(1, field) + " is negative (" + shown_line(word) + "); values are 0..65535";
}

std::string not_a_value(const char *word) { return shown_line(word) + ": not a value in 0..65535"; }

// short_option must not be NUL: strchr would find the end of the string, and at[1] would lie
// beyond it. The caller passes the second character of a two-character word.
bool takes_argument(char short_option) {
    const char *at = std::strchr(kShortOptions, short_option);
    return short_option != ':' && at != nullptr && at[1] == ':';
}

// Which field the negative word at words[index] is, counting the words that
// are not options or their arguments (DEVICE, then A, B, A, B...) in the
// order the user wrote them; 0 when it is not in a value's place.
char field_of(const std::vector<const char *> &words, std::size_t index) {
    // place counts the positional words so far: 0 is DEVICE, odd places are A and even ones B. For
    // "DEVICE 100 -200" the last word is at place 2, hence B; for "DEVICE -5 7" the "-5" is at
    // place 1, hence A.
    std::size_t place = 0;
    bool options_ended = false;
    for (std::size_t w = 1; w < words.size(); ++w) {
        const char *word = words[w];
        // A lone "-" is positional, as it is for getopt. A word like "-200" is counted as a value
        // too, although getopt takes it for options; otherwise every value after it would change
        // between A and B.
        const bool positional = options_ended || word[0] != '-' || word[1] == '\0' || looks_negative(word);
        if (w == index) return positional && place > 0 ? (place % 2 == 1 ? 'A' : 'B') : 0;
        if (positional) {
            ++place;
        } else if (std::strcmp(word, "--") == 0) {
            options_ended = true;
        } else if (word[1] == '-') {
            const char *eq = std::strchr(word, '=');
            // The name ends at '=' if there is one. "--rate=9600" carries its argument, while
            // "--rate 9600" takes the next word, which must then be stepped over and not counted
            // as a place.
            const std::string name(word + 2, eq != nullptr ? static_cast<std::size_t>(eq - word - 2) : std::strlen(word + 2));
            for (const option *o = kLongOptions; o->name != nullptr; ++o) {
                if (name == o->name && o->has_arg == required_argument && eq == nullptr) ++w;
            }
        } else if (std::strlen(word) == 2 && takes_argument(word[1])) {
            ++w;
        }
    }
    // Reached when index was stepped over as an option's argument, so that the word is no value at
    // all.
    return 0;
}

// Starts from a new SendArgs, so a refused command line gives back default options and not the
// half-filled ones parsed so far.
SendArgs usage(std::string what) {
    SendArgs r;
    r.action = SendArgs::Action::Usage;
    r.error = std::move(what);
    return r;
}

std::string quoted(const char *text) { return "'" + shown_line(text) + "'"; }

// A source's or lock's name: 1..32 letters, digits, '_', '-' or '.'.
bool good_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (const char c : name) {
        // Plain ASCII ranges, so the locale has no say. ':' is not among them, which lets it
        // separate the parts of a declaration.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// "--source=NAME:PRIORITY:TIMEOUT_MS" or "--lock=NAME:PRIORITY[:TIMEOUT_MS]";
// an empty string on success, else what is wrong.
std::string parse_decl(const char *value, bool lock, SourceDecl &out) {
    const std::string_view text = value;
    const char *option = lock ? "--lock" : "--source";
    const std::string form = lock ? "NAME:PRIORITY[:TIMEOUT_MS]" : "NAME:PRIORITY:TIMEOUT_MS";
    const std::size_t first = text.find(':');
    // Without a first colon, the second is npos as well. Searching from first + 1 would wrap npos
    // around to 0.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (first == std::string_view::npos || (!lock && second == std::string_view::npos)) {
        return std::string(option) + " needs " + form + ", got " + quoted(value);
    }
    const std::string_view name = text.substr(0, first);
    if (!good_name(name)) {
        return std::string(option) + ": the name is 1..32 letters, digits, '_', '-' or '.', got " + quoted(value);
    }
    uint64_t priority = 0;
    const std::string_view prio_text =
        second == std::string_view::npos ? text.substr(first + 1) : text.substr(first + 1, second - first - 1);
    if (!parse_decimal(prio_text, 255, priority)) {
        return std::string(option) + ": PRIORITY is a whole number 0..255, got " + quoted(value);
    }
    uint64_t ms = 0;
    // An explicit 0 is refused for locks too; leaving the part out is the way to ask for no
    // timeout. The text runs to the end of the value, so a further colon, as in "a:5:300:1", makes
    // the number invalid.
    if (second != std::string_view::npos && (!parse_decimal(text.substr(second + 1), 3600000, ms) || ms == 0)) {
        return std::string(option) + ": TIMEOUT_MS is a whole number of milliseconds 1..3600000, got " + quoted(value);
    }
    out.name = std::string(name);
    out.priority = static_cast<int>(priority);
    out.timeout_ns = static_cast<int64_t>(ms) * 1000000;
    out.lock = lock;
    return std::string();
}

// The declarations together: stdin's added when it is read, and no name or
// priority given twice.
std::string check_decls(SendOptions &o, bool reads_stdin) {
    bool stdin_declared = false;
    for (const SourceDecl &d : o.decls) {
        if (d.name == "stdin" && d.lock) return "stdin is a source, not a lock";
        if (d.name == "stdin") stdin_declared = true;
    }
    if (stdin_declared && !reads_stdin) return "--source=stdin:... needs standard input (-)";
    if (reads_stdin && !stdin_declared) {
        // Priority 0 is the lowest there is, so a declared source or lock above 0 wins over
        // undeclared stdin. A deadman_ms of 0 gives a timeout of 0.
        o.decls.push_back(SourceDecl{"stdin", 0, static_cast<int64_t>(o.deadman_ms) * 1000000, false});
    }
    // Compares each pair once. The added stdin entry is last, so it is always b in the message:
    // "--source=joy:0:500" with '-' reports that 'joy' and 'stdin' share priority 0.
    for (std::size_t i = 0; i < o.decls.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const SourceDecl &a = o.decls[j];
            const SourceDecl &b = o.decls[i];
            if (a.name == b.name) return "'" + a.name + "' is declared twice";
            if (a.priority == b.priority) {
                return "'" + a.name + "' and '" + b.name + "' have the same priority, " + std::to_string(a.priority) +
                       (b.name == "stdin" && !stdin_declared ? " (stdin's without --source=stdin:...)" : "") +
                       "; priorities must differ";
            }
        }
    }
    return std::string();
}

} // namespace

// Goes in three steps: the getopt loop checks each option by itself, then the options are checked
// against each other, and then the words left over decide the source. Keep the second step out of
// the loop, since a partner option may come later on the line.
SendArgs parse_send_args(int argc, char **argv) {
    SendArgs result;
    SendOptions &o = result.options;
    bool interval_given = false;
    bool speed_given = false;
    bool replay = false;

    const std::vector<const char *> words(argv, argv + argc); // as written: getopt reorders argv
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
            // The limit of 3600000 also keeps the value within a long of 32 bits. 0 is allowed
            // here, unlike for --deadman, where 0 means that none was given.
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
            // Returns at once: later options are not looked at, and the checks between options do
            // not run. An error in an earlier option has already been reported.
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
        case kStop:
            if (!parse_stop(value, o.stop)) {
                return usage("--stop needs A,B with A and B in 0..65535, got " + quoted(value));
            }
            // A flag of its own is needed because 0,0 is a valid stop pair and also the default.
            o.has_stop = true;
            break;
        case kDeadman: {
            uint64_t ms = 0;
            if (!parse_decimal(value, 3600000, ms) || ms == 0) {
                return usage("--deadman needs a whole number of milliseconds 1..3600000, got " + quoted(value));
            }
            o.deadman_ms = static_cast<long>(ms);
            break;
        }
        case kRepeat:
            if (!parse_hz(value, o.repeat_hz)) {
                return usage("--repeat needs a rate in Hz above 0, at most 1000, got " + quoted(value));
            }
            break;
        case kReconnect:
            o.reconnect = true;
            break;
        case kLoop:
            o.loop = true;
            break;
        case kForce:
            o.force = true;
            break;
        case kTrace: {
            const std::string_view level = value;
            if (level == "all") {
                o.trace = SendOptions::Trace::All;
            } else if (level == "changes") {
                o.trace = SendOptions::Trace::Changes;
            } else if (level == "none") {
                o.trace = SendOptions::Trace::None;
            } else {
                return usage("--trace is all, changes or none, got " + quoted(value));
            }
            break;
        }
        case kListen:
            o.listen_path = value;
            if (o.listen_path.empty()) return usage("--listen needs a PATH for the control socket");
            break;
        case kListenGroup:
            o.listen_group = value;
            if (o.listen_group.empty()) return usage("--listen-group needs a GROUP");
            break;
        case kSource:
        case kLock: {
            SourceDecl d;
            const std::string what = parse_decl(value, c == kLock, d);
            if (!what.empty()) return usage(what);
            o.decls.push_back(d);
            break;
        }
        // Does not return here, so the rest of the line is still parsed and a leftover word is
        // caught after the loop.
        case kUdevRule:
            if (*value == '\0') return usage("--udev-rule needs a DEVICE");
            result.action = SendArgs::Action::UdevRule;
            o.device = value;
            break;
        default: // ':' or '?'
            // "-200" is a negative value, not a cluster of options.
            if (c == '?' && optopt >= '0' && optopt <= '9') {
                // getopt gives only the character it refused, '2' for "-200", so the word itself
                // is looked up in the order the user wrote it. If no word starts like a negative
                // number, as with "-q5", the general message below is used.
                for (std::size_t w = 1; w < words.size(); ++w) {
                    if (!looks_negative(words[w])) continue;
                    const char field = field_of(words, w);
                    return usage(field != 0 ? negative_message(field, words[w]) : not_a_value(words[w]));
                }
            }
            return usage(option_error(c, kLongOptions, argc, argv));
        }
    }

    // Comes before the checks between options, which concern a run that sends frames and do not
    // apply here.
    if (result.action == SendArgs::Action::UdevRule) {
        if (optind != argc) return usage("--udev-rule takes only its DEVICE: got " + quoted(argv[optind]));
        return result;
    }
    if (speed_given && !replay) return usage("--speed goes with --replay");
    if (interval_given && replay) return usage("--interval-ms does not go with --replay, which keeps the recorded timing");
    if (o.loop && !replay) return usage("--loop goes with --replay");
    if (o.deadman_ms > 0 && !o.has_stop) return usage("--deadman needs --stop, the frame it sends");
    // An empty path was refused in the loop, so an empty string here means that --listen was not
    // given.
    const bool listen = !o.listen_path.empty();
    if (!listen && !o.decls.empty()) return usage("--source and --lock go with --listen");
    if (!listen && !o.listen_group.empty()) return usage("--listen-group goes with --listen");
    if (listen && !o.has_stop) return usage("--listen needs --stop, the frame the car gets when no source drives");
    if (listen && replay) return usage("--listen does not go with --replay");

    // getopt_long has moved the options to the front, so the words from optind on are DEVICE and
    // what follows it, in their written order.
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
        if (interval_given) {
            return usage("--interval-ms does not go with standard input (-), whose lines go as they come");
        }
        // Without --listen there is nothing to check: declarations were refused above.
        if (listen) {
            const std::string what = check_decls(o, true);
            if (!what.empty()) return usage(what);
        }
        return result;
    }
    if (listen) {
        // The socket alone drives: no A B arguments.
        if (i != argc) return usage("with --listen, only '-' may follow DEVICE: got " + quoted(argv[i]));
        if (interval_given) return usage("--interval-ms does not go with --listen");
        const std::string what = check_decls(o, false);
        if (!what.empty()) return usage(what);
        o.source = SendOptions::Source::Socket;
        return result;
    }
    // Replay, standard input and the socket have all returned by now, so only values from the
    // command line are left, and source keeps its default, Arguments.
    if (o.deadman_ms > 0) return usage("--deadman goes with standard input (-) or --replay");
    if (i >= argc) return usage("missing A B values after DEVICE (or '-' to read them from standard input)");
    // An even count is what makes argv[i + 1] valid in the loop below.
    if ((argc - i) % 2 != 0) return usage("missing B for the last A: values come in A B pairs");
    for (; i < argc; i += 2) {
        Pair p;
        // Negative words get this far after "--", where getopt no longer takes them for options.
        // Testing them before parse_value gives the message that names the sign as the problem.
        if (looks_negative(argv[i])) return usage(negative_message('A', argv[i]));
        if (looks_negative(argv[i + 1])) return usage(negative_message('B', argv[i + 1]));
        if (!parse_value(argv[i], p.first)) return usage("A is not a number 0..65535: " + quoted(argv[i]));
        if (!parse_value(argv[i + 1], p.second)) return usage("B is not a number 0..65535: " + quoted(argv[i + 1]));
        o.pairs.push_back(p);
    }
    return result;
}

// --- pacing ---------------------------------------------------------------------------

int64_t RepeatSchedule::offset_ns(uint64_t slot) const {
    // Adding 0.5 rounds to the nearest nanosecond: at 3 Hz slot 2 is 666666667 and not 666666666.
    // hz_ must be above 0.
    return static_cast<int64_t>(static_cast<double>(slot) * 1e9 / hz_ + 0.5);
}

// At 10 Hz with the anchor at 0, a repeat for slot 1 that goes at 350 ms moves to slot 2, due at
// 200 ms and already past. Three whole periods have gone by, so slot 4, due at 400 ms, is next,
// and slots 2 and 3 are dropped.
void RepeatSchedule::advance(int64_t now_ns) {
    ++slot_;
    if (due_ns() > now_ns) return;
    // A whole period late or more: go on from the first slot still ahead.
    const auto behind = static_cast<uint64_t>(static_cast<double>(now_ns - anchor_ns_) * hz_ / 1e9);
    // The division and offset_ns round separately, so this slot may still be due at now; the loop
    // after it steps on until one lies ahead.
    slot_ = behind + 1;
    while (due_ns() <= now_ns) ++slot_;
}

// times_us must not be empty, i must be within it, and speed must be above 0. For stamps of 1.0,
// 1.5 and 2.0 s a pass lasts 1000000 + 500000 us. Frame 1 of pass 1 is then due at 2000000 us, or
// 1000000000 ns at speed 2.
int64_t replay_due_ns(const std::vector<uint64_t> &times_us, std::size_t i, uint64_t pass, double speed) {
    const uint64_t first = times_us.front();
    // A stamp earlier than the first counts as 0, because the unsigned subtraction would wrap to a
    // huge time.
    const uint64_t since_first_us = times_us[i] > first ? times_us[i] - first : 0;
    uint64_t pass_us = 0;
    if (pass > 0) {
        const uint64_t last = times_us.back() > first ? times_us.back() - first : 0;
        // A single frame has no gap, and the test avoids dividing by zero. The 1000 us minimum
        // below then keeps its passes apart, so that a looped recording of one frame does not have
        // all its passes due at once.
        const uint64_t gap = times_us.size() > 1 ? last / (times_us.size() - 1) : 0;
        pass_us = last + (gap > 1000 ? gap : 1000);
    }
    const double due_us = static_cast<double>(since_first_us) + static_cast<double>(pass) * static_cast<double>(pass_us);
    return static_cast<int64_t>(due_us * 1000.0 / speed);
}

} // namespace qel_tools
