/* SPDX-License-Identifier: MIT */
// qel-send's input, parsed without any I/O: the command line, "A B" lines
// from standard input, and the "TIME A B" lines of a qel-car-sim --log
// recording. The tests and the fuzz targets drive these directly.
#ifndef QEL_TOOLS_SEND_INPUT_H
#define QEL_TOOLS_SEND_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_common.h"

namespace qel_tools {

using Pair = std::pair<uint16_t, uint16_t>;

// A frame value: decimal digits only, any number of leading zeros, 0..65535.
bool parse_value(std::string_view text, uint16_t &out);

// A log time stamp: seconds since the recording started, "S" or "S.FFFFFF"
// (more fraction digits are allowed and cut to microseconds).
bool parse_time_us(std::string_view text, uint64_t &out);

// What a line must hold: "A B" on standard input, "TIME A B" in a recording.
enum class LineSyntax { Pair, Timed };

struct InputLine {
    enum class Kind {
        Blank,     // nothing but blanks, or a comment (first non-blank is '#')
        Pair,      // "A B", read as LineSyntax::Pair
        Timed,     // "TIME A B", as qel-car-sim --log writes it, read as LineSyntax::Timed
        Malformed, // anything else
    };
    Kind kind = Kind::Blank;
    Pair pair{};
    uint64_t time_us = 0; // Timed only
    // Malformed because A or B is a negative number: 'A' or 'B', and the
    // value as written ("-5"); 0 otherwise.
    char negative = 0;
    std::string negative_value;
};

// One line, without its '\n'; one trailing '\r' is dropped, so that files
// with CRLF line ends read the same. Fields are separated by blanks (space
// or tab) and nothing else: any other byte, NUL included, makes the line
// malformed. A line with the other syntax's field count is malformed too:
// on standard input "1 2 3" is a mistake, not a time and a pair.
InputLine parse_line(std::string_view line, LineSyntax syntax);

// Splits a byte stream into lines as it arrives, keeping at most
// kMaxLineBytes of any line: a longer one is malformed anyway, and an
// endless line must not take the memory.
class LineSplitter {
public:
    static constexpr std::size_t kMaxLineBytes = 4096;
    // Calls on_line(std::string_view line, bool cut) for each complete line.
    template <typename F> void feed(const char *data, std::size_t size, F &&on_line);
    // The last line, if the input did not end with '\n'.
    template <typename F> void finish(F &&on_line);

private:
    std::string line_;
    bool cut_ = false;
};

// A source or a lock, as --source and --lock declare it (and stdin, which
// is a source with --listen).
struct SourceDecl {
    std::string name;
    int priority = 0;       // 0..255, higher wins
    int64_t timeout_ns = 0; // a source's deadman; a lock's heartbeat (0: none)
    bool lock = false;
};

struct SendOptions {
    // Socket: --listen without '-', the control socket alone drives.
    enum class Source { Arguments, Stdin, Replay, Socket };
    long rate = 115200;
    long interval_ms = 0;
    bool quiet = false;
    double speed = 1.0;
    bool has_stop = false; // --stop=A,B
    Pair stop{};
    long deadman_ms = 0;   // --deadman=MS; 0: none
    double repeat_hz = 0;  // --repeat=HZ; 0: none
    bool reconnect = false;
    bool loop = false;     // --loop, with --replay
    bool force = false;    // --force: drive a terminal that a session holds
    enum class Trace { All, Changes, None };
    Trace trace = Trace::All; // --trace; --quiet is None and more
    std::string device;
    Source source = Source::Arguments;
    std::string replay_file; // "-" is standard input
    std::vector<Pair> pairs; // Arguments only
    // --listen=PATH: the control socket; empty without it. With it, decls
    // holds every source and lock, stdin's included when it is read.
    std::string listen_path;
    std::string listen_group; // --listen-group; empty: the device's group
    std::vector<SourceDecl> decls;
};

struct SendArgs {
    enum class Action { Run, Help, Version, Usage, UdevRule };
    Action action = Action::Run;
    std::string error; // Usage: what was wrong
    SendOptions options;
};

// The whole command line. getopt_long does the work, so options may come in
// any order, as --opt=value, and "--" ends them. Reorders argv (as
// getopt_long does) and prints nothing.
SendArgs parse_send_args(int argc, char **argv);

// --- pacing ---------------------------------------------------------------------------

// When the latest frame goes again, at hz from an anchor (the time it was
// last sent as a command): slot k is due at anchor + k/hz, each computed from
// the anchor, so lateness never adds up. A slot missed by a whole period or
// more is skipped rather than made up in a burst. Times are nanoseconds on
// the caller's clock.
class RepeatSchedule {
public:
    explicit RepeatSchedule(double hz) : hz_(hz) {}
    // A new frame went at now: the next repeat is one period later.
    void restart(int64_t now_ns) {
        anchor_ns_ = now_ns;
        slot_ = 1;
    }
    int64_t due_ns() const { return anchor_ns_ + offset_ns(slot_); }
    // The due repeat went at now: moves to the first slot after it.
    void advance(int64_t now_ns);

private:
    int64_t offset_ns(uint64_t slot) const;
    double hz_;
    int64_t anchor_ns_ = 0;
    uint64_t slot_ = 1;
};

// A recording's frames in time order of sending: frame i of pass p (p counts
// from 0; only --loop makes passes after the first) is due this many ns
// after the replay began, at the given speed. A pass lasts from the first
// frame to the last plus the average gap between frames (at least 1 ms), so
// that the first frame follows the last as the others follow each other.
int64_t replay_due_ns(const std::vector<uint64_t> &times_us, std::size_t i, uint64_t pass, double speed);

// --- templates --------------------------------------------------------------------

template <typename F> void LineSplitter::feed(const char *data, std::size_t size, F &&on_line) {
    std::size_t at = 0;
    while (at < size) {
        const void *nl = std::memchr(data + at, '\n', size - at);
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - data) : size;
        const std::size_t room = kMaxLineBytes - line_.size();
        const std::size_t take = end - at < room ? end - at : room;
        line_.append(data + at, take);
        if (take < end - at) cut_ = true;
        if (nl == nullptr) return;
        on_line(std::string_view(line_), cut_);
        line_.clear();
        cut_ = false;
        at = end + 1;
    }
}

template <typename F> void LineSplitter::finish(F &&on_line) {
    if (!line_.empty() || cut_) on_line(std::string_view(line_), cut_);
    line_.clear();
    cut_ = false;
}

} // namespace qel_tools

#endif
