// SPDX-License-Identifier: MIT
// The control socket's lines, as its clients read and write them: the state
// object's fields in every case a client must tell apart, JSON escaping of
// what a client wrote, and the lines a client may send.

#include "control_socket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel_tools::Arbiter;
using qel_tools::CarView;
using qel_tools::ControlLine;

// Nanoseconds in a millisecond: the arbiter and sent_ns count in ns, while the state line prints
// ms, so 1500 * kMs comes out as "t_ms": 1500.
constexpr int64_t kMs = 1000000;

// The tests below pass raw indices, so the order here matters: 0 is teleop, 1 planner, 2 the lock
// estop.
Arbiter two_sources() {
    return Arbiter({{"teleop", 100, 250 * kMs, false}, {"planner", 10, 500 * kMs, false}, {"estop", 200, 0, true}}, 0);
}

TEST(StateLine, EveryFieldAlwaysThere) {
    Arbiter arb = two_sources();
    CarView car;
    // One delay for each declared source, by the same index; -1 stands for not yet measured and
    // prints as null.
    car.delay_ms.assign(3, -1.0);
    std::string key;
    EXPECT_EQ(qel_tools::state_line(arb, car, 1, 1500 * kMs, 1, &key),
              "{\"line\": \"up\", \"sent\": null, \"driver\": null, \"stopped\": \"start\", \"lock\": null, "
              "\"you\": \"idle\", \"masked_by\": null, \"held_for\": null, \"source\": \"planner\", \"priority\": 10, "
              "\"delay_ms\": null, \"age_ms\": null, \"seq\": 1, \"t_ms\": 1500}\n");
    EXPECT_EQ(key.find("age_ms"), std::string::npos); // the key leaves out what changes with time alone

    // teleop drives, its delay known; then its deadman holds the stop for it.
    arb.command(0, 10 * kMs);
    // The arbiter does not fill in the CarView, so the test keeps the two in step by hand: the
    // pair went out at 10 ms, for source 0. At 110 ms its age is 100, and the delay 0.0614 is
    // printed to three decimals, 0.061.
    car.has_sent = true;
    car.sent = {300, 1500};
    car.sent_by = 0;
    car.sent_ns = 10 * kMs;
    car.delay_ms[0] = 0.0614;
    EXPECT_EQ(qel_tools::state_line(arb, car, 0, 110 * kMs, 7),
              "{\"line\": \"up\", \"sent\": [300, 1500], \"driver\": \"teleop\", \"stopped\": null, \"lock\": null, "
              "\"you\": \"driving\", \"masked_by\": null, \"held_for\": null, \"source\": \"teleop\", \"priority\": 100, "
              "\"delay_ms\": 0.061, \"age_ms\": 100, \"seq\": 7, \"t_ms\": 110}\n");
    // The last command came at 10 ms and teleop's timeout is 250 ms, so the deadman trips at
    // exactly 260.
    arb.tick(260 * kMs);
    car.sent = {0, 1500};
    // The stop pair comes from no source, hence kNone.
    car.sent_by = Arbiter::kNone;
    car.line_up = false;
    const std::string planner = qel_tools::state_line(arb, car, 1, 300 * kMs, 8);
    // A line that is down is reported in place of the arbiter's own reason, here the deadman.
    EXPECT_NE(planner.find("\"line\": \"down\", \"sent\": [0, 1500], \"driver\": null, \"stopped\": \"line down\""),
              std::string::npos)
        << planner;
    // The planner stays masked by teleop although teleop no longer drives, because the stop is
    // held for it.
    EXPECT_NE(planner.find("\"you\": \"masked\", \"masked_by\": \"teleop\", \"held_for\": \"teleop\""),
              std::string::npos)
        << planner;
    // With the line up again, "stopped" shows the arbiter's reason.
    car.line_up = true;
    arb.lock(2, 310 * kMs);
    const std::string locked = qel_tools::state_line(arb, car, 2, 320 * kMs, 9);
    EXPECT_NE(locked.find("\"stopped\": \"lock\", \"lock\": \"estop\", \"you\": \"idle\""), std::string::npos) << locked;
}

TEST(ErrorLine, EscapesWhatTheClientWrote) {
    EXPECT_EQ(qel_tools::error_line("got \"a\\b\"\t\x01"), "{\"error\": \"got \\\"a\\\\b\\\"\\u0009\\u0001\"}\n");
}

TEST(ControlLines, WhatASourceAndALockMaySay) {
    struct Case {
        const char *line;
        bool lock;
        ControlLine::Kind kind;
    };
    // The same word is judged by who says it: "lock" is malformed from a source, "release" from a
    // lock. Blanks around the words, leading zeros and a final CR are accepted; 65536 is one past
    // the largest value.
    const Case cases[] = {
        {"300 1500", false, ControlLine::Kind::Pair},
        {" 007\t65535\r", false, ControlLine::Kind::Pair},
        {"release", false, ControlLine::Kind::Release},
        {" release \r", false, ControlLine::Kind::Release},
        {"65536 0", false, ControlLine::Kind::Malformed},
        {"1 2 3", false, ControlLine::Kind::Malformed},
        {"lock", false, ControlLine::Kind::Malformed},
        {"lock", true, ControlLine::Kind::Lock},
        {"unlock\r", true, ControlLine::Kind::Unlock},
        {"1 2", true, ControlLine::Kind::Malformed},
        {"release", true, ControlLine::Kind::Malformed},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qel_tools::parse_control_line(c.line, c.lock).kind, c.kind) << c.line << (c.lock ? " (lock)" : "");
    }
    // The table compares kinds only, so the parsed values are checked here.
    EXPECT_EQ(qel_tools::parse_control_line("7 9", false).pair, (qel_tools::Pair{7, 9}));
}

} // namespace
