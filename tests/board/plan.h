/* SPDX-License-Identifier: MIT */
// What the board's guest sends and what its host end expects, case by case.
// Both sides include this, so a frame's values never need to cross the line
// twice to be checked.
#ifndef QEL_TESTS_BOARD_PLAN_H
#define QEL_TESTS_BOARD_PLAN_H

#include <cstdint>

namespace qel_board {

struct Pair {
    uint16_t a;
    uint16_t b;
};

constexpr uint8_t frame_check(Pair p) {
    return static_cast<uint8_t>((p.a & 0xFF) + (p.a >> 8) + (p.b & 0xFF) + (p.b >> 8));
}

// --- start-up and frames ----------------------------------------------------
constexpr int kFrameRates[] = {115200, 2400};
constexpr int kFrameRateCount = sizeof kFrameRates / sizeof kFrameRates[0];
constexpr int kFramesPerRate = 300;

// The edges first, then values spread over the whole 16-bit range, so every
// byte value turns up in every field.
constexpr Pair frame_pair(int rate_index, int i) {
    if (i == 0) return {0, 0};
    if (i == 1) return {0xFFFF, 0xFFFF};
    if (i == 2) return {300, 200};
    const uint32_t n = static_cast<uint32_t>(rate_index * kFramesPerRate + i);
    return {static_cast<uint16_t>(n * 40503U), static_cast<uint16_t>((n * 2654435761U) >> 16)};
}

// qel-send's own frames, sent after the library's.
constexpr int kToolFrames = 20;
constexpr Pair tool_pair(int i) {
    return {static_cast<uint16_t>(60000 + i), static_cast<uint16_t>(65535 - 7 * i)};
}

// --- line settings ----------------------------------------------------------
constexpr int kTableRates[] = {2400, 4800, 9600, 38400, 115200, 460800};
constexpr int kTableRateCount = sizeof kTableRates / sizeof kTableRates[0];

struct LineSetting {
    int rate;
    int bits;
    char parity;
    int stop;
};

constexpr int kSettingCount = kTableRateCount * 2 * 3 * 2;

// Every rate x bits 7, 8 x parity N, E, O x stop 1, 2; neighbours always
// differ, so each one reprograms the UART.
constexpr LineSetting setting(int k) {
    const char parities[] = {'N', 'E', 'O'};
    return {kTableRates[k / 12], 7 + (k / 6) % 2, parities[(k / 2) % 3], 1 + k % 2};
}

// After each setting the guest writes one byte, k itself, so the host end can
// tie what the UART was programmed with to the setting asked for.
constexpr uint8_t setting_marker(int k) { return static_cast<uint8_t>(k); }

// --- the overloaded line ------------------------------------------------------
constexpr int kLineBytesPerSecond = 11520; // 115200 baud, 10 bits a byte
constexpr int kOverloadSeconds = 3;
constexpr int kOverloadCallsPerSecond = 2 * kLineBytesPerSecond / 8; // twice what the line carries
constexpr int kOverloadPlannedCalls = kOverloadSeconds * kOverloadCallsPerSecond;
// The caller wakes once per burst of calls: 2880 timer wake-ups a second cost
// the emulated guest more than the calls themselves, and would be counted
// against the library.
constexpr int kOverloadBurst = 8;
// The test's runs: the first ends as a careful application does (the line
// drained, then the stop frame); the last ends with the program's exit
// straight after its last call, so a torn last frame has to be finished at
// exit.
constexpr int kOverloadRuns = 2;

// The benchmark's time bounds (overload-bench, run by hand). The emulated CPU
// itself stalls now and then for a few ms (its UART interrupts and the
// host's scheduling). A slow library is slow on every run, a stall is not:
// the bounds are judged on the best of up to kOverloadBenchRuns runs.
constexpr double kOverloadWorstCallMs = 5.0;
constexpr double kOverloadMinCallShare = 0.9;
constexpr int kOverloadBenchRuns = 5;
// Below this the line never filled, and the run proves little about a full
// line: the test says so, the benchmark fails.
constexpr int kOverloadFullQueue = 4000;

// Call k (from 1, counted over all runs) sends a = k; b follows from a, so a frame glued together
// from two others shows up even when its check byte happens to agree.
constexpr uint16_t overload_b(uint16_t a) { return static_cast<uint16_t>(a * 7U + 1U); }
// Sent after each run but the last, once the line has drained: the car is told to stop.
constexpr Pair kStopFrame{0xFFFF, 0};

// Two lines, one application: call k goes to line (k + 1) % 2, so odd a to
// the first, even a to the second. The far end takes each line at half the
// rate, so each stays twice overloaded by the same calls.
constexpr int kTwoLines = 2;
constexpr int overload_line(uint16_t a) { return (a + 1) % kTwoLines; }

// The guest's last word on each line, read back by the host end:
// "last call on line N: a=A".
constexpr const char *kLastCallText = "last call on line ";

// --- unplug and replug --------------------------------------------------------
constexpr int kReplugCycles = 5;
constexpr int kReplugSendMs = 10;   // the application's frame interval
constexpr int kReplugRetryMs = 100; // its start-up retry interval while the line is down
constexpr int kReplugFramesAfter = 50; // frames sent after the last replug, before it ends
constexpr uint16_t replug_b(uint16_t a) { return static_cast<uint16_t>(a ^ 0xA5A5U); }
// Frames should come again within this of a replug. USB enumeration in the
// emulated guest takes most of it, and its speed follows the host's load:
// the times are figures. No frame at all within kReplugGiveUpS fails.
constexpr double kResumeTargetS = 1.0;
constexpr double kReplugGiveUpS = 5.0;

// --- qel-send --repeat --reconnect on the adapter -------------------------------
// qel-send resends the latest command at 50 Hz; a new one comes every
// 200 ms, a = 1, 2, ... and b = replug_b(a), so every frame names the
// command it repeats. The adapter is unplugged and replugged 3 times.
constexpr int kReconnectHz = 50;
constexpr int kReconnectCommandMs = 200;
constexpr int kReconnectCycles = 3;
constexpr int kReconnectFramesBeforeUnplug = 50; // about 1 s of the repeat
// No frame this long after a replug is a fault (no reconnect at all, or one
// stuck behind a long back-off), not a slow emulator: qel-send waits for the
// node to come back on top of the enumeration.
constexpr double kReconnectGiveUpS = 6.0;
constexpr int kReconnectSettleMs = 2000; // streaming after the last replug, before the end

// --- qel-send --udev-rule on the adapter ---------------------------------------
// The emulated FTDI adapter's ids, and the serial number the host gives it.
constexpr const char *kAdapterVendor = "0403";
constexpr const char *kAdapterProduct = "6001";
constexpr const char *kAdapterSerial = "QEL0042";

// --- qel-teleop --gamepad --to the car's owner on the 16550 --------------------
// The guest's virtual pad (gamepad_guest.py) goes through its steps, each one
// waiting for its frame in qel-send's trace before the next; these are the
// runs of equal frames that the far end must see, in order. qel-teleop runs
// with --deadzone=0 --limit=0.5 --to=SOCKET, a source of qel-send
// --listen=SOCKET --source=teleop:100:250 --stop=0,1500 with no --repeat and
// no standard input, so every frame is one of qel-teleop's commands or the
// stop frame. The pad's axes span -1000..1000 with a flat band of 100.
struct GamepadRun {
    Pair value;
    int min; // frames in the run
    int max;
    const char *what;
};
constexpr int kPadHeld = 3; // the guest holds each value for this many frames: the heartbeat
constexpr int kPadMany = 1 << 30;
constexpr Pair kPadCentre{1500, 1500};
constexpr Pair kPadStop{0, 1500};
constexpr int kPadDeadmanMs = 250; // the teleop source's timeout

constexpr GamepadRun kPadBefore[] = {
    {kPadStop, 1, 1, "the owner's stop at the start (nothing drives before enable is pressed)"},
    {{1750, 1500}, kPadHeld, kPadMany, "enable pressed, the stick full right at the dual rate"},
    {{1750, 1750}, kPadHeld, kPadMany, "the stick up as well"},
    {{2000, 2000}, kPadHeld, kPadMany, "turbo held"},
    {{1250, 1000}, kPadHeld, kPadMany, "half left and full down, turbo held"},
    {{1375, 1250}, kPadHeld, kPadMany, "turbo let go"},
    {{1500, 1550}, kPadHeld, kPadMany, "x inside the flat band, y a fifth up"},
    {kPadCentre, 1, 1, "the centre once, on release"},
    {kPadStop, 1, 1, "the owner's stop after the deadman"},
    {{1750, 1500}, kPadHeld, kPadMany, "enable pressed again, full right"},
};
// The latency run: full left and full right in turn, each move a run of its own.
constexpr int kPadMoves = 200;
constexpr Pair kPadMove[2] = {{1250, 1500}, {1750, 1500}};
constexpr GamepadRun kPadAfter[] = {
    {{1700, 1750}, kPadHeld, kPadMany, "the state read afresh after SYN_DROPPED, nothing in between"},
    {kPadCentre, 1, 1, "the centre once, when the pad was destroyed"},
    {kPadStop, 1, 1, "the owner's stop after the deadman"},
    {{1750, 1250}, kPadHeld, kPadMany, "enable pressed afresh after the pad came back"},
    {kPadCentre, 1, 1, "the centre once, on release"},
    // The deadman's stop, and the one the owner sends when SIGTERM ends it
    // (qel-teleop leaving after the deadman stops nothing more).
    {kPadStop, 1, 2, "the owner's stop after the deadman and at the end"},
};

} // namespace qel_board

#endif
