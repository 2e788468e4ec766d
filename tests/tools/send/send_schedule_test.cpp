// SPDX-License-Identifier: MIT
// qel-send's schedule on a fake clock: a small driver plays the loop's part
// (a line that hangs up and comes back, input lines at given times, a
// machine that stalls) and writes down each frame the schedule sends, with
// its time in milliseconds.

#include "send_schedule.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qel_tools::FrameKind;
using qel_tools::Pair;
using qel_tools::ScheduleOptions;
using qel_tools::SendSchedule;
using qel_tools::Step;
using Source = qel_tools::SendOptions::Source;
using End = SendSchedule::End;
using FinalStop = SendSchedule::FinalStop;

// Checks when a schedule sends, repeats, waits and ends, by comparing a text log of its frames
// with the expected one. A row holds options built by the helpers and a list of timed events;
// play() runs the schedule on a clock kept in a local variable, so no real time passes. The
// schedule answers next() with a step, and play() carries it out and reports back through sent(),
// send_failed(), probe_failed() or line_back() before it asks again. Events must be listed in time
// order, since they are taken from the front.
constexpr int64_t kMs = 1000000;

struct Event {
    enum What {
        Line,   // a command on standard input
        Eof,    // standard input ends
        Unplug, // the line hangs up and the device goes
        Plug,   // the device is there again
        Stall,  // the machine does nothing for ms milliseconds
        Signal, // a stop signal
        Missing, // first: the device is not there at the start (--reconnect)
    };
    int64_t at_ms;
    What what;
    Pair pair{};
    int64_t ms = 0;
};

struct Outcome {
    // The closing stop frame is not in this text: play() records only what final_stop says about
    // it, so a row that ends Done shows no extra 9,9.
    std::string frames; // "0 1,1 c|20 1,1 r|100 9,9 d|": time, pair, kind
    End end = End::Running;
    FinalStop final_stop = FinalStop::None;
    // Outages that ended, in whole milliseconds; one still open when the run ends is not listed,
    // so the DownAtEnd rows expect an empty list.
    std::vector<int64_t> outages_ms;
    int64_t appeared_after_ms = -1;
};

char letter(FrameKind k) {
    switch (k) {
    case FrameKind::Command:
        return 'c';
    case FrameKind::Repeat:
        return 'r';
    case FrameKind::Deadman:
        return 'd';
    case FrameKind::Stale:
        return 's';
    }
    return '?';
}

// Runs the schedule as qel-send's loop does, until it ends or the clock
// passes limit_ms (then as if a signal came).
Outcome play(const ScheduleOptions &o, const std::vector<Event> &events, int64_t limit_ms) {
    Outcome out;
    int64_t now = 0;
    SendSchedule s(o, now);
    bool line_up = true;
    bool present = true;
    std::size_t next_event = 0;
    if (!events.empty() && events[0].what == Event::Missing) {
        s.start_waiting(now);
        line_up = false;
        present = false;
        next_event = 1;
    }
    // Captures by reference, so it reads the clock and the line state as they are at the call. A
    // step that meets a line that is down is reported as failed and leaves nothing in the text.
    auto sent = [&](const Step &step) {
        if (!line_up) {
            s.send_failed(now);
            return;
        }
        out.frames += std::to_string(now / kMs) + " " + std::to_string(step.pair.first) + "," +
                      std::to_string(step.pair.second) + " " + letter(step.kind) + "|";
        s.sent(now);
    };
    // Send and Probe steps do not move the clock, so a schedule that kept returning them would
    // spin here forever; the count bounds that.
    for (int guard = 0; guard < 100000; ++guard) {
        // Strictly past the limit, so a frame due at limit_ms itself still goes out. With a limit
        // of 75 and a wait until 80 ms, the clock stops at 76 and the signal comes there.
        if (now > limit_ms * kMs) s.stop(End::Signal);
        const Step step = s.next(now);
        if (step.what == Step::What::End) break;
        if (step.what == Step::What::Send) {
            sent(step);
            continue;
        }
        if (step.what == Step::What::Probe) {
            // The expected times put probes 50 ms apart: a line lost at 10 and plugged in again at
            // 100 is back at 110, after a probe that failed at 60.
            if (!present) {
                s.probe_failed(now);
                continue;
            }
            // Must be set before the step from line_back() goes to sent(), or that first frame
            // would count as failed.
            line_up = true;
            const Step first = s.line_back(now);
            if (first.what == Step::What::Send) sent(first);
            continue;
        }
        if (step.what != Step::What::Wait) {
            ADD_FAILURE() << "no step to take at " << now / kMs << " ms";
            break;
        }
        // Cut to one millisecond past the limit, just enough for the check at the top of the loop
        // to end the run, however far off the schedule's own wake time is.
        const int64_t wake = std::min(step.wake_ns, (limit_ms + 1) * kMs);
        // The size check comes first to keep the index in range. An event at exactly the wake time
        // is taken before the schedule wakes: a device plugged in at 1200 is there for the probe
        // due at 1200, where the other order would find it only at 1250.
        if (next_event == events.size() || events[next_event].at_ms * kMs > wake) {
            now = std::max(now, wake);
            continue;
        }
        const Event &e = events[next_event++];
        now = std::max(now, e.at_ms * kMs);
        switch (e.what) {
        case Event::Line: {
            const Step st = s.command(now, e.pair);
            if (st.what == Step::What::Send) sent(st);
            break;
        }
        case Event::Eof:
            s.input_ended();
            break;
        case Event::Unplug:
            line_up = false;
            present = false;
            s.line_down(now);
            break;
        case Event::Plug:
            // Sets presence alone; the line stays down until the next probe finds the device,
            // which is where the delay between the plug and the first frame comes from.
            present = true;
            break;
        case Event::Stall:
            // Jumps the clock with no call to the schedule in between, so slots inside the stall
            // are missed.
            now += e.ms * kMs;
            break;
        case Event::Signal:
            s.stop(End::Signal);
            break;
        case Event::Missing:
            break;
        }
    }
    out.end = s.end();
    out.final_stop = s.final_stop();
    for (const int64_t ns : s.outages()) out.outages_ms.push_back(ns / kMs);
    // Tested before the division: a negative count of nanoseconds such as -1 would divide to 0,
    // which reads as a device that appeared at once.
    out.appeared_after_ms = s.appeared_after_ns() < 0 ? -1 : s.appeared_after_ns() / kMs;
    return out;
}

ScheduleOptions arguments(std::vector<Pair> pairs) {
    ScheduleOptions o;
    o.source = Source::Arguments;
    o.pairs = std::move(pairs);
    return o;
}
ScheduleOptions standard_input() {
    ScheduleOptions o;
    o.source = Source::Stdin;
    return o;
}
// Frame i carries the pair (i + 1, i + 1), so the text shows which recorded frame went out. Times
// are given in milliseconds and stored in microseconds, hence the factor 1000.
ScheduleOptions replay(std::vector<uint64_t> times_ms, double speed, bool loop) {
    ScheduleOptions o;
    o.source = Source::Replay;
    for (std::size_t i = 0; i < times_ms.size(); ++i) {
        o.times_us.push_back(times_ms[i] * 1000);
        o.pairs.push_back(Pair(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 1)));
    }
    o.speed = speed;
    o.loop = loop;
    return o;
}
// Sets the stop pair to 9,9, which no command in the tables uses, so a stop frame stands out in
// the text. A repeat_hz or deadman_ms of 0 leaves that feature off.
ScheduleOptions with(ScheduleOptions o, double repeat_hz, int64_t deadman_ms, bool reconnect) {
    o.repeat_hz = repeat_hz;
    o.deadman_ns = deadman_ms * kMs;
    o.reconnect = reconnect;
    o.has_stop = true;
    o.stop = Pair(9, 9);
    return o;
}

ScheduleOptions without_stop(ScheduleOptions o) {
    o.has_stop = false;
    return o;
}

Event line(int64_t at, uint16_t a, uint16_t b) { return Event{at, Event::Line, Pair(a, b)}; }
Event at(int64_t at, Event::What what, int64_t ms = 0) { return Event{at, what, Pair(), ms}; }

struct Case {
    const char *name;
    ScheduleOptions options;
    std::vector<Event> events;
    int64_t limit_ms;
    std::string frames;
    End end;
    std::vector<int64_t> outages_ms;
};

// Arguments at 0, 100 and so on to 400, with the line away from 150 to 350: 3,3 and 4,4 fall due
// meanwhile, 3,3 is dropped, 4,4 goes at 350 and 5,5 keeps its slot at 400. Standard input's
// latest command goes by its own age: read at 300 with the line back at 1210, it is 910 ms old and
// is sent; read at 100, it is 1110 ms old and the stop goes instead.
TEST(SendSchedule, Cases) {
    // Repeat slots lie on a grid that starts at the latest command. At 50 Hz a slot falls every 20
    // ms; a stall from 41 to 91 misses 60 and 80, so one repeat goes at 91 and the grid resumes at
    // 100. The deadman counts from the latest command too, or from the start if there was none,
    // and repeats do not push it back: set to 100 ms, it fires at 100 in place of the repeat due
    // then. Replay times count from the first recorded one: 1000 and 1100 at speed 0.5 give 0 and
    // 200.
    const std::vector<Case> cases{
        // Arguments: all at once, or --interval-ms apart; --repeat holds the last.
        {"arguments at once", arguments({{1, 1}, {2, 2}}), {}, 1000, "0 1,1 c|0 2,2 c|", End::Done, {}},
        {"arguments 100 ms apart", [] { auto o = arguments({{1, 1}, {2, 2}, {3, 3}}); o.interval_ns = 100 * kMs; return o; }(),
         {}, 1000, "0 1,1 c|100 2,2 c|200 3,3 c|", End::Done, {}},
        {"repeat holds the last argument", with(arguments({{5, 5}}), 50, 0, false), {}, 70,
         "0 5,5 c|20 5,5 r|40 5,5 r|60 5,5 r|", End::Signal, {}},
        // The repeat's slots are fixed from the last command; a stall that
        // misses slots sends one late repeat, then the next slot ahead.
        {"repeat skips missed slots", with(arguments({{5, 5}}), 50, 0, false), {at(41, Event::Stall, 50)}, 130,
         "0 5,5 c|20 5,5 r|40 5,5 r|91 5,5 r|100 5,5 r|120 5,5 r|", End::Signal, {}},
        {"repeat slots restart at each command", with(standard_input(), 50, 0, false),
         {line(0, 1, 1), line(30, 2, 2), at(75, Event::Eof)}, 1000, "0 1,1 c|20 1,1 r|30 2,2 c|50 2,2 r|70 2,2 r|",
         End::Done, {}},
        // The deadman, alone and with the repeat.
        {"deadman fires once a silence", with(standard_input(), 0, 100, false),
         {line(0, 1, 1), line(250, 2, 2), at(300, Event::Eof)}, 1000, "0 1,1 c|100 9,9 d|250 2,2 c|", End::Done, {}},
        {"deadman before any command", with(standard_input(), 0, 100, false), {line(130, 1, 1), at(140, Event::Eof)},
         1000, "100 9,9 d|130 1,1 c|", End::Done, {}},
        {"deadman takes the repeat's slot, then the stop repeats", with(standard_input(), 50, 100, false),
         {line(0, 1, 1), line(150, 2, 2), at(180, Event::Eof)}, 1000,
         "0 1,1 c|20 1,1 r|40 1,1 r|60 1,1 r|80 1,1 r|100 9,9 d|120 9,9 r|140 9,9 r|150 2,2 c|170 2,2 r|", End::Done,
         {}},
        // Replay: recorded times at --speed, and --loop.
        {"replay at speed 1", replay({0, 100, 300}, 1, false), {}, 1000, "0 1,1 c|100 2,2 c|300 3,3 c|", End::Done, {}},
        {"replay at speed 2", replay({0, 100, 300}, 2, false), {}, 1000, "0 1,1 c|50 2,2 c|150 3,3 c|", End::Done, {}},
        {"replay at speed 0.5", replay({1000, 1100}, 0.5, false), {}, 1000, "0 1,1 c|200 2,2 c|", End::Done, {}},
        {"replay in a loop", replay({0, 10, 20}, 1, true), {}, 75,
         "0 1,1 c|10 2,2 c|20 3,3 c|30 1,1 c|40 2,2 c|50 3,3 c|60 1,1 c|70 2,2 c|", End::Signal, {}},
        {"replay with repeats between frames", with(replay({0, 50}, 1, false), 50, 0, false), {}, 1000,
         "0 1,1 c|20 1,1 r|40 1,1 r|50 2,2 c|", End::Done, {}},
        // Outages: only the latest command counts.
        {"outage: the latest command goes when the line is back", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), line(20, 2, 2), line(30, 3, 3), at(100, Event::Plug),
          at(200, Event::Eof)},
         1000, "0 1,1 c|110 3,3 c|", End::Done, {100}},
        {"outage: the last frame again when nothing new came", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(100, Event::Plug), at(200, Event::Eof)}, 1000,
         "0 1,1 c|110 1,1 r|", End::Done, {100}},
        {"outage: no repeats while the line is away", with(standard_input(), 50, 0, true),
         {line(0, 1, 1), at(30, Event::Unplug), at(100, Event::Plug), at(145, Event::Eof)}, 1000,
         "0 1,1 c|20 1,1 r|130 1,1 r|140 1,1 r|", End::Done, {100}},
        {"outage: arguments due meanwhile, the latest then the rest",
         [] { auto o = with(arguments({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}), 0, 0, true); o.interval_ns = 100 * kMs; return o; }(),
         {at(150, Event::Unplug), at(330, Event::Plug)}, 1000, "0 1,1 c|100 2,2 c|350 4,4 c|400 5,5 c|", End::Done,
         {200}},
        {"outage: the deadman fires meanwhile", with(standard_input(), 0, 100, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(150, Event::Plug), at(200, Event::Eof)}, 1000,
         "0 1,1 c|160 9,9 d|", End::Done, {150}},
        // Input that ends while the line is away ends the run.
        {"input ends during an outage", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), line(20, 2, 2), at(30, Event::Eof), at(40, Event::Plug)}, 1000,
         "0 1,1 c|", End::DownAtEnd, {}},
        {"a recording ends during an outage", with(replay({0, 100}, 1, false), 0, 0, true),
         {at(50, Event::Unplug), at(500, Event::Plug)}, 1000, "0 1,1 c|", End::DownAtEnd, {}},
        // After an outage the latest command resumes only while fresh:
        // less than 1 s old, or less than --deadman's time.
        {"a command 1.5 s old gives way to the stop", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(1500, Event::Plug), line(2000, 2, 2), at(2100, Event::Eof)}, 3000,
         "0 1,1 c|1510 9,9 s|2000 2,2 c|", End::Done, {1500}},
        {"a command 0.9 s old resumes", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(900, Event::Plug), at(1000, Event::Eof)}, 3000,
         "0 1,1 c|910 1,1 r|", End::Done, {900}},
        {"the age counts from the latest command, read meanwhile", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), line(300, 2, 2), at(1200, Event::Plug), at(1300, Event::Eof)}, 3000,
         "0 1,1 c|1210 2,2 c|", End::Done, {1200}},
        {"an older command read meanwhile does not resume", with(standard_input(), 0, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), line(100, 2, 2), at(1200, Event::Plug), at(1300, Event::Eof)}, 3000,
         "0 1,1 c|1210 9,9 s|", End::Done, {1200}},
        {"--deadman's time is the limit", with(standard_input(), 0, 3000, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(1500, Event::Plug), at(3100, Event::Eof)}, 4000,
         "0 1,1 c|1510 1,1 r|3000 9,9 d|", End::Done, {1500}},
        {"--repeat after a stale command repeats the stop", with(standard_input(), 50, 0, true),
         {line(0, 1, 1), at(10, Event::Unplug), at(1500, Event::Plug), at(1560, Event::Eof)}, 3000,
         "0 1,1 c|1510 9,9 s|1530 9,9 r|1550 9,9 r|", End::Done, {1500}},
        {"without --stop a stale command just stops repeating", without_stop(with(standard_input(), 50, 0, true)),
         {line(0, 1, 1), at(10, Event::Unplug), at(1500, Event::Plug), line(1600, 3, 3), at(1630, Event::Eof)}, 3000,
         "0 1,1 c|1600 3,3 c|1620 3,3 r|", End::Done, {1500}},
        {"the arguments do not go stale", with(arguments({{5, 5}}), 50, 0, true),
         {at(30, Event::Unplug), at(1500, Event::Plug)}, 1545, "0 5,5 c|20 5,5 r|1530 5,5 r|1540 5,5 r|", End::Signal,
         {1500}},
        {"hang-up without --reconnect ends the run", with(standard_input(), 0, 0, false),
         {line(0, 1, 1), at(10, Event::Unplug), line(20, 2, 2)}, 1000, "0 1,1 c|", End::HungUp, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = play(c.options, c.events, c.limit_ms);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.outages_ms, c.outages_ms);
    }
}

// The stop frame goes last on every way out while the line takes frames,
// and never down a line that is away.
TEST(SendSchedule, StopFrameOnEachWayOut) {
    struct WayOut {
        const char *name;
        bool has_stop;
        std::vector<Event> events;
        End outside; // what the loop saw itself, or Running
        End end;
        FinalStop final_stop;
    };
    const std::vector<WayOut> cases{
        {"end of input", true, {line(0, 1, 1), at(5, Event::Eof)}, End::Running, End::Done, FinalStop::Send},
        {"signal", true, {line(0, 1, 1), at(5, Event::Signal)}, End::Running, End::Signal, FinalStop::Send},
        {"read error", true, {line(0, 1, 1)}, End::Input, End::Input, FinalStop::Send},
        {"write error on the trace", true, {line(0, 1, 1)}, End::Output, End::Output, FinalStop::Send},
        {"hang-up", true, {line(0, 1, 1), at(5, Event::Unplug)}, End::Running, End::HungUp, FinalStop::LineDown},
        {"a terminal in use came back", true, {line(0, 1, 1)}, End::InUse, End::InUse, FinalStop::LineDown},
        {"no --stop", false, {line(0, 1, 1), at(5, Event::Eof)}, End::Running, End::Done, FinalStop::None},
    };
    for (const WayOut &c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleOptions o = standard_input();
        o.has_stop = c.has_stop;
        o.stop = Pair(9, 9);
        std::vector<Event> events = c.events;
        Outcome got;
        // Rows marked Running go through play(). The others stand for ends that the loop sees for
        // itself and that no Event can express, so the schedule is driven by hand and the row's
        // events are not read.
        if (c.outside == End::Running) {
            got = play(o, events, 1000);
        } else {
            SendSchedule s(o, 0);
            const Step st = s.command(0, Pair(1, 1));
            ASSERT_EQ(st.what, Step::What::Send);
            s.sent(0);
            s.stop(c.outside);
            // One millisecond on, the schedule must give End and no further frame: the closing
            // stop is not a step but is left to the caller, who learns of it from final_stop().
            EXPECT_EQ(s.next(kMs).what, Step::What::End);
            got.end = s.end();
            got.final_stop = s.final_stop();
        }
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.final_stop, c.final_stop);
    }
    // A signal while the line is away: nothing to send it down.
    ScheduleOptions o = with(standard_input(), 0, 0, true);
    const Outcome got = play(o, {line(0, 1, 1), at(5, Event::Unplug), at(50, Event::Signal)}, 1000);
    EXPECT_EQ(got.end, End::Signal);
    EXPECT_EQ(got.final_stop, FinalStop::LineDown);
    // The input ending while the line is away.
    const Outcome ended = play(o, {line(0, 1, 1), at(5, Event::Unplug), at(9, Event::Eof)}, 1000);
    EXPECT_EQ(ended.end, End::DownAtEnd);
    EXPECT_EQ(ended.final_stop, FinalStop::LineDown);
}

// With --reconnect, a device that is not there at the start is waited for:
// the arguments and a recording begin when it appears, standard input's
// latest command goes then if it is fresh.
TEST(SendSchedule, WaitingForTheDeviceToAppear) {
    struct Appear {
        const char *name;
        ScheduleOptions options;
        std::vector<Event> events;
        std::string frames;
        End end;
        int64_t appeared_after_ms;
    };
    const Event missing = at(0, Event::Missing);
    // Arguments and recordings start their clock when the device appears: frames recorded at 0 and
    // 100, with the device found at 150, go at 150 and 250. The 100 ms deadman in that row stays
    // quiet, both during the wait and at 250, where the next frame falls due at the same instant.
    // A command from standard input keeps its own time: read at 10 with the device found at 1200,
    // it is 1190 ms old, and the stop goes.
    const std::vector<Appear> cases{
        {"arguments", with(arguments({{1, 1}, {2, 2}}), 0, 0, true), {missing, at(120, Event::Plug)},
         "150 1,1 c|150 2,2 c|", End::Done, 150},
        {"a recording", with(replay({0, 100}, 1, false), 0, 100, true), {missing, at(120, Event::Plug)},
         "150 1,1 c|250 2,2 c|", End::Done, 150},
        {"standard input, fresh", with(standard_input(), 0, 0, true),
         {missing, line(10, 1, 1), line(20, 2, 2), at(90, Event::Plug), at(200, Event::Eof)}, "100 2,2 c|", End::Done,
         100},
        {"standard input, stale", with(standard_input(), 0, 0, true),
         {missing, line(10, 1, 1), at(1200, Event::Plug), at(1300, Event::Eof)}, "1200 9,9 s|", End::Done, 1200},
        {"input ends before it appears", with(standard_input(), 0, 0, true),
         {missing, line(10, 1, 1), at(30, Event::Eof), at(90, Event::Plug)}, "", End::DownAtEnd, -1},
        {"never appears", with(arguments({{1, 1}}), 0, 0, true), {missing}, "", End::Signal, -1},
    };
    for (const Appear &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = play(c.options, c.events, 2000);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.appeared_after_ms, c.appeared_after_ms);
        // The wait for the first appearance is not an outage, so its length is reported by
        // appeared_after_ms alone.
        EXPECT_TRUE(got.outages_ms.empty());
    }
}

TEST(SendSchedule, PlannedCount) {
    EXPECT_EQ(SendSchedule(arguments({{1, 1}, {2, 2}}), 0).planned(), 2U);
    EXPECT_EQ(SendSchedule(replay({0, 1, 2}, 1, false), 0).planned(), 3U);
    // A loop has no last frame and standard input no length known beforehand, so both report 0.
    EXPECT_EQ(SendSchedule(replay({0, 1, 2}, 1, true), 0).planned(), 0U);
    EXPECT_EQ(SendSchedule(standard_input(), 0).planned(), 0U);
}

} // namespace
