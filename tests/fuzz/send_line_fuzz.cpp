// SPDX-License-Identifier: MIT
// qel-send's input lines: exactly two (or, in a recording, three) decimal
// fields separated by spaces or tabs, nothing else but a trailing CR,
// blank lines and comments; the splitter keeps
// every byte of a line whatever the reads; messages show only printable text.

#include "send_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qel_tools::InputLine;

bool printable(const std::string &s) {
    for (const char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

void check_line(std::string_view line, qel_tools::LineSyntax syntax) {
    const InputLine got = qel_tools::parse_line(line, syntax);
    if (!printable(qel_tools::shown_line(line))) std::abort();
    std::string_view body = line;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1); // one CR goes
    bool only_fields = true;
    bool all_blank = true;
    bool comment = false;
    for (const char c : body) {
        if (all_blank && c == '#') comment = true;
        only_fields = only_fields && ((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '.');
        all_blank = all_blank && (c == ' ' || c == '\t');
    }
    if ((got.kind == InputLine::Kind::Blank) != (all_blank || comment)) std::abort();
    if ((got.kind == InputLine::Kind::Pair || got.kind == InputLine::Kind::Timed) && !only_fields) std::abort();
    // Each syntax gives only its own kind.
    if (got.kind == InputLine::Kind::Pair && syntax != qel_tools::LineSyntax::Pair) std::abort();
    if (got.kind == InputLine::Kind::Timed && syntax != qel_tools::LineSyntax::Timed) std::abort();
    if (got.kind == InputLine::Kind::Pair) {
        // The same pair, written plainly, reads back the same.
        const std::string plain = std::to_string(got.pair.first) + "\t" + std::to_string(got.pair.second);
        const InputLine again = qel_tools::parse_line(plain, syntax);
        if (again.kind != InputLine::Kind::Pair || again.pair != got.pair) std::abort();
        // And any number of leading zeros, or a CR at the end, changes nothing.
        const InputLine padded = qel_tools::parse_line("000000000000000000000000000000000000" + plain + "\r", syntax);
        if (padded.kind != InputLine::Kind::Pair || padded.pair != got.pair) std::abort();
    }
    if (got.kind == InputLine::Kind::Timed && line.find('.') == std::string_view::npos && got.time_us % 1000000 != 0) {
        std::abort();
    }
}

void check_line(std::string_view line) {
    check_line(line, qel_tools::LineSyntax::Pair);
    check_line(line, qel_tools::LineSyntax::Timed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    check_line(input); // the whole input as one line

    // Split into lines in reads of a size the input chooses; the lines must
    // be the input's, byte for byte, unless cut for length.
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
    qel_tools::LineSplitter splitter;
    std::string rebuilt;
    bool cut_any = false;
    auto on_line = [&](std::string_view line, bool cut) {
        if (line.size() > qel_tools::LineSplitter::kMaxLineBytes) std::abort();
        cut_any = cut_any || cut;
        rebuilt.append(line.data(), line.size());
        rebuilt += '\n';
        check_line(line);
    };
    for (std::size_t at = 0; at < size; at += step) {
        splitter.feed(input.data() + at, std::min(step, size - at), on_line);
    }
    splitter.finish(on_line);
    if (!cut_any) {
        std::string expected(input);
        if (!expected.empty() && expected.back() != '\n') expected += '\n';
        if (rebuilt != expected) std::abort();
    }
    return 0;
}
