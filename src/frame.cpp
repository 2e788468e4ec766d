// SPDX-License-Identifier: MIT
// Command frames: the wire format, the one write per frame, and the trace.

#include "held_rests.h"
#include "line.h"
#include "port.h"
#include "qel_racecar_driver.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>


namespace {

// ---------------------------------------------------------------------------
// Wire format
// ---------------------------------------------------------------------------

constexpr uint8_t kLead = 0x00;
constexpr uint8_t kHead = 0xAA;
constexpr uint8_t kTail = 0x55;

constexpr std::size_t kOffLead = 0;
constexpr std::size_t kOffHead = 1;
constexpr std::size_t kOffValueA = 2; // low byte first
constexpr std::size_t kOffValueB = 4; // low byte first
constexpr std::size_t kOffCheck = 6;
constexpr std::size_t kOffTail = 7;
constexpr std::size_t kFrameSize = 8;

static_assert(sizeof(send_buff) == kFrameSize, "a frame is exactly 8 bytes");
static_assert(sizeof(send_buff::bytes) == sizeof(send_buff::word), "bytes overlay the 64-bit unit");

// One write, and its failure dropped: a frame the port refuses outright
// (output buffer full, or a signal) is dropped whole, since a stale command
// is worth nothing and the next one follows. Some line has a rest held: if
// it is this port's line, the rest goes first.
inline void write_frame(int port, const send_buff &frame) {
    if (__builtin_expect(static_cast<long>(qel::rests_held()), 0) != 0) {
        qel::write_after_rest(port, frame);
        return;
    }
    qel::write_whole(port, frame);
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

constexpr char kTraceTitle[] = "the send buff is:\n";
constexpr std::size_t kTitleLen = sizeof kTraceTitle - 1;
constexpr std::size_t kHexLen = kFrameSize * 3 + 1; // "xx " per byte, then '\n'
constexpr std::size_t kRuleLen = 76 + 1;            // tildes, then '\n'
constexpr std::size_t kTraceLen = kTitleLen + kHexLen + kRuleLen;

using TraceText = std::array<char, kTraceLen>;

// "%02x" of every byte value, looked up instead of formatted.
using HexPairs = std::array<std::array<char, 2>, 256>;

constexpr HexPairs make_hex_pairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    HexPairs pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) {
        pairs[v][0] = kDigits[v >> 4];
        pairs[v][1] = kDigits[v & 0x0F];
    }
    return pairs;
}

constexpr HexPairs kHexPairs = make_hex_pairs();
static_assert(kHexPairs[0xF5][0] == 'f' && kHexPairs[0xF5][1] == '5', "lower-case hex");

constexpr std::size_t hex_cell(std::size_t offset) { return kTitleLen + 3 * offset; }

// The trace with every byte "00".
constexpr TraceText make_trace_template() {
    TraceText t{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kTitleLen; ++i) {
        t[at++] = kTraceTitle[i];
    }
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        t[at++] = '0';
        t[at++] = '0';
        t[at++] = ' ';
    }
    t[at++] = '\n';
    for (std::size_t i = 0; i + 1 < kRuleLen; ++i) {
        t[at++] = '~';
    }
    t[at++] = '\n';
    return t;
}

constexpr TraceText kTraceTemplate = make_trace_template();
static_assert(kTraceTemplate[kTraceLen - 1] == '\n' && kTraceTemplate[kTraceLen - 2] == '~',
              "trace ends with the rule");
static_assert(kTraceTemplate[hex_cell(1) - 1] == ' ' && kTraceTemplate[kTitleLen + kHexLen - 2] == ' ',
              "every byte is followed by a blank");

// Each thread's trace, formatted once: a frame rewrites only its 16 digits.
// Initial-exec keeps the access to two instructions; 120 bytes fit easily in
// the static TLS that glibc keeps for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local TraceText t_trace = kTraceTemplate;

} // namespace

// ---------------------------------------------------------------------------
// Command frames
// ---------------------------------------------------------------------------

uint8_t check_uint(uint16_t value) { return static_cast<uint8_t>((value & 0xFFU) + (value >> 8)); }

uint8_t send_cmd(uint16_t value_a, uint16_t value_b) {
    send_buff frame;
    frame.bytes[kOffLead] = kLead;
    frame.bytes[kOffHead] = kHead;
    frame.bytes[kOffValueA] = static_cast<uint8_t>(value_a & 0xFFU);
    frame.bytes[kOffValueA + 1] = static_cast<uint8_t>(value_a >> 8);
    frame.bytes[kOffValueB] = static_cast<uint8_t>(value_b & 0xFFU);
    frame.bytes[kOffValueB + 1] = static_cast<uint8_t>(value_b >> 8);
    // Both shares through the exported names, so an application's own
    // check_uint and print_send_buff are the ones used.
    const auto check = static_cast<uint8_t>(check_uint(value_a) + check_uint(value_b));
    frame.bytes[kOffCheck] = check;
    frame.bytes[kOffTail] = kTail;

    const int port = fd;
    if (port != qel::g_portless_fd) {
        write_frame(port, frame);
    }
    print_send_buff(frame);
    return check;
}

// Same bytes as printing "%02x " per byte, in one stdio call, and flushed:
// one write whatever stdout is, and it still interleaves in order with the
// application's own stdout.
void print_send_buff(send_buff frame) {
    TraceText &text = t_trace;
    // Read the bytes back from memory: one load each, where picking them out
    // of the register the frame arrives in takes three.
    asm("" : "+m"(frame));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        std::memcpy(text.data() + hex_cell(i), kHexPairs[frame.bytes[i]].data(), 2);
    }
    // The trace is best effort: a closed or full stdout must not stop a frame.
    (void)fwrite(text.data(), 1, text.size(), stdout);
    qel::flush_console();
}
