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

struct InputLine {
    enum class Kind {
        Blank,     // nothing but blanks
        Pair,      // "A B"
        Timed,     // "TIME A B", as qel-car-sim --log writes it
        Malformed, // anything else
    };
    Kind kind = Kind::Blank;
    Pair pair{};
    uint64_t time_us = 0; // Timed only
};

// One line, without its '\n'. Fields are separated by blanks (space or tab)
// and nothing else: any other byte, NUL included, makes the line malformed.
InputLine parse_line(std::string_view line);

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

struct SendOptions {
    enum class Source { Arguments, Stdin, Replay };
    long rate = 115200;
    long interval_ms = 0;
    bool quiet = false;
    double speed = 1.0;
    std::string device;
    Source source = Source::Arguments;
    std::string replay_file; // "-" is standard input
    std::vector<Pair> pairs; // Arguments only
};

struct SendArgs {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    std::string error; // Usage: what was wrong
    SendOptions options;
};

// The whole command line. getopt_long does the work, so options may come in
// any order, as --opt=value, and "--" ends them. Reorders argv (as
// getopt_long does) and prints nothing.
SendArgs parse_send_args(int argc, char **argv);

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
