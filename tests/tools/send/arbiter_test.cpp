// SPDX-License-Identifier: MIT
// Who drives, on a fake clock: a table of short stories. Each step is what
// one source said at a time in ms, with what the caller must do then
// (D: send its command, S: send the stop frame, -: nothing); the last
// column is the arbitration's state after the step: the driver, why the
// car has the stop, the source it is held for, and each declared name's
// own state (d driving, m masked, i idle).

#include "arbiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qel_tools::Arbiter;
using qel_tools::SourceDecl;

constexpr int64_t kMs = 1000000;

// teleop 100/250 ms, planner 10/500 ms, stdin 0/1000 ms, the lock estop
// 200 without a heartbeat, and the heartbeat lock beat 150/300 ms (only in
// the cases that declare it).
std::vector<SourceDecl> decls(bool heartbeat) {
    std::vector<SourceDecl> d{
        {"teleop", 100, 250 * kMs, false},
        {"planner", 10, 500 * kMs, false},
        {"stdin", 0, 1000 * kMs, false},
        {"estop", 200, 0, true},
    };
    if (heartbeat) d.push_back({"beat", 150, 300 * kMs, true});
    return d;
}

struct Step {
    int64_t at_ms;
    std::string what; // "cmd", "release", "lock", "unlock", "open", "close", "tick", "stale"
    std::string who;
    char action;
    std::string after; // "driver stopped held | teleop planner stdin estop [beat]"
};

struct Case {
    const char *name;
    bool heartbeat;
    std::vector<Step> steps;
};

char letter(Arbiter::Action a) {
    switch (a) {
    case Arbiter::Action::Nothing:
        return '-';
    case Arbiter::Action::Drive:
        return 'D';
    case Arbiter::Action::Stop:
        return 'S';
    }
    return '?';
}

std::string name_of(const Arbiter &arb, std::size_t i) { return i == Arbiter::kNone ? "-" : arb.decls()[i].name; }

std::string summary(const Arbiter &arb, int64_t now) {
    std::string s = name_of(arb, arb.driver()) + " ";
    s += arb.stopped() == qel_tools::StopReason::None ? "-" : qel_tools::stop_reason_name(arb.stopped());
    s += " " + name_of(arb, arb.held_for()) + " |";
    for (std::size_t i = 0; i < arb.decls().size(); ++i) {
        const Arbiter::You y = arb.state_of(i, now);
        s += y == Arbiter::You::Driving ? " d" : y == Arbiter::You::Masked ? " m" : " i";
    }
    return s;
}

const std::vector<Case> &cases() {
    static const std::vector<Case> table{
        // Rule 1: the highest live source drives; a lower one is masked
        // while it is live, and drives once it is not.
        {"highest live drives", false,
         {{0, "cmd", "planner", 'D', "planner - - | i d m i"},
          {10, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {20, "cmd", "planner", '-', "teleop - - | d m m i"},
          {30, "cmd", "stdin", '-', "teleop - - | d m m i"},
          {40, "release", "teleop", 'S', "- released - | i i m i"},
          {50, "cmd", "planner", 'D', "planner - - | i d m i"}}},
        // Rule 2, deadman: the driver falls silent; the stop goes when its
        // timeout passes and the planner stays masked until teleop drives
        // again or releases.
        {"deadman holds the stop for the driver", false,
         {{0, "cmd", "planner", 'D', "planner - - | i d m i"},
          {10, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {259, "tick", "", '-', "teleop - - | d m m i"},
          {260, "tick", "", 'S', "- deadman teleop | i m m i"},
          {300, "cmd", "planner", '-', "- deadman teleop | i m m i"},
          {2000, "cmd", "planner", '-', "- deadman teleop | i m m i"},
          {2100, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {2400, "tick", "", 'S', "- deadman teleop | i m m i"},
          {2500, "release", "teleop", 'S', "- released - | i i i i"},
          {2510, "cmd", "planner", 'D', "planner - - | i d m i"}}},
        // Rule 2, lost: the driver's connection closes without release.
        {"lost holds the stop for the driver", false,
         {{0, "open", "teleop", '-', "- start - | i i i i"},
          {5, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {20, "close", "teleop", 'S', "- lost teleop | i m m i"},
          {30, "cmd", "planner", '-', "- lost teleop | i m m i"},
          {40, "open", "teleop", '-', "- lost teleop | i m m i"},
          {50, "release", "teleop", 'S', "- released - | i i m i"},
          {60, "cmd", "planner", 'D', "planner - - | i d m i"}}},
        // A close after release, or by a source that does not drive, stops
        // nothing.
        {"close after release", false,
         {{0, "cmd", "planner", 'D', "planner - - | i d m i"},
          {10, "close", "teleop", '-', "planner - - | i d m i"},
          {20, "release", "planner", 'S', "- released - | i i i i"},
          {30, "close", "planner", '-', "- released - | i i i i"}}},
        // Rule 3: release from the driver; a command sent before it never
        // drives (nothing is kept), the next one after it does.
        {"release then the next command", false,
         {{0, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {5, "cmd", "planner", '-', "teleop - - | d m m i"},
          {10, "release", "teleop", 'S', "- released - | i i m i"},
          {20, "tick", "", '-', "- released - | i i m i"},
          {30, "cmd", "planner", 'D', "planner - - | i d m i"}}},
        // A release from a source that neither drives nor holds the stop
        // changes nothing on the wire.
        {"release from a masked source", false,
         {{0, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {10, "release", "planner", '-', "teleop - - | d m m i"}}},
        // Rule 4: a lock sends the stop at once and masks everything below
        // it; after the unlock nothing resumes until a new command, and the
        // stop stays held for the driver it took the car from.
        {"lock and unlock", false,
         {{0, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {10, "lock", "estop", 'S', "- lock teleop | m m m i"},
          {20, "lock", "estop", '-', "- lock teleop | m m m i"},
          {30, "cmd", "teleop", '-', "- lock teleop | m m m i"},
          {40, "unlock", "estop", '-', "- lock teleop | i m m i"},
          {45, "cmd", "planner", '-', "- lock teleop | i m m i"},
          {50, "cmd", "teleop", 'D', "teleop - - | d m m i"}}},
        // A lock's client going away leaves the lock as it was.
        {"lock survives its client", false,
         {{0, "open", "estop", '-', "- start - | i i i i"},
          {5, "lock", "estop", 'S', "- lock - | m m m i"},
          {10, "close", "estop", '-', "- lock - | m m m i"},
          {20, "cmd", "teleop", '-', "- lock - | m m m i"}}},
        // A heartbeat lock is engaged at the start and whenever its unlocks
        // stop coming; a source above it is not masked.
        {"heartbeat lock", true,
         {{0, "cmd", "teleop", '-', "- lock - | m m m i i"},
          {10, "unlock", "beat", '-', "- lock - | i m m i i"},
          {20, "cmd", "teleop", 'D', "teleop - - | d m m i i"},
          {200, "unlock", "beat", '-', "teleop - - | d m m i i"},
          {210, "cmd", "teleop", 'D', "teleop - - | d m m i i"},
          {400, "cmd", "teleop", 'D', "teleop - - | d m m i i"},
          {499, "tick", "", '-', "teleop - - | d m m i i"},
          {500, "tick", "", 'S', "- lock teleop | m m m i i"},
          {510, "unlock", "beat", '-', "- lock teleop | i m m i i"},
          {520, "cmd", "teleop", 'D', "teleop - - | d m m i i"},
          {530, "lock", "estop", 'S', "- lock teleop | m m m i i"}}},
        // A lock below the driver masks only what is below the lock.
        {"lock below the driver", true,
         {{0, "lock", "estop", 'S', "- lock - | m m m i i"},
          {10, "unlock", "estop", '-', "- lock - | m m m i i"}}},
        // Rule 5: masked commands are dropped, not kept: once the mask goes
        // the masked source drives only with a command sent after that.
        {"masked commands are dropped", false,
         {{0, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {100, "cmd", "planner", '-', "teleop - - | d m m i"},
          {110, "release", "teleop", 'S', "- released - | i i m i"},
          {200, "tick", "", '-', "- released - | i i m i"},
          {400, "cmd", "planner", 'D', "planner - - | i d m i"}}},
        // Rule 6: the stale rule after an outage holds the stop for the
        // source that drove; its next command drives, the planner's not.
        {"stale after an outage", false,
         {{0, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {100, "stale", "", '-', "- stale teleop | i m m i"},
          {110, "cmd", "planner", '-', "- stale teleop | i m m i"},
          {120, "cmd", "teleop", 'D', "teleop - - | d m m i"}}},
        // A driver that times out while a lower source is live: the stop,
        // not the lower source.
        {"deadman with a live source below", false,
         {{0, "cmd", "planner", 'D', "planner - - | i d m i"},
          {100, "cmd", "teleop", 'D', "teleop - - | d m m i"},
          {300, "cmd", "planner", '-', "teleop - - | d m m i"},
          {350, "cmd", "planner", 'S', "- deadman teleop | i m m i"}}},
        // stdin is a source like the others; with no source above it, it
        // drives, and a source above that comes takes over.
        {"stdin and a higher source", false,
         {{0, "cmd", "stdin", 'D', "stdin - - | i i d i"},
          {10, "cmd", "planner", 'D', "planner - - | i d m i"},
          {20, "cmd", "stdin", '-', "planner - - | i d m i"}}},
    };
    return table;
}

class ArbiterTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ArbiterTable, Story) {
    const Case &c = cases()[GetParam()];
    Arbiter arb(decls(c.heartbeat), 0);
    for (const Step &s : c.steps) {
        const int64_t now = s.at_ms * kMs;
        const std::size_t who = s.who.empty() ? Arbiter::kNone : arb.find(s.who);
        ASSERT_TRUE(s.who.empty() || who != Arbiter::kNone) << s.who;
        Arbiter::Action a = Arbiter::Action::Nothing;
        if (s.what == "cmd") {
            a = arb.command(who, now);
        } else if (s.what == "release") {
            a = arb.release(who, now);
        } else if (s.what == "lock") {
            a = arb.lock(who, now);
        } else if (s.what == "unlock") {
            a = arb.unlock(who, now);
        } else if (s.what == "open") {
            arb.connected(who);
        } else if (s.what == "close") {
            a = arb.disconnected(who, now);
        } else if (s.what == "tick") {
            a = arb.tick(now);
        } else if (s.what == "stale") {
            arb.stale(now);
        } else {
            FAIL() << "unknown step " << s.what;
        }
        EXPECT_EQ(letter(a), s.action) << c.name << " at " << s.at_ms << " ms: " << s.what << " " << s.who;
        EXPECT_EQ(summary(arb, now), s.after) << c.name << " at " << s.at_ms << " ms: " << s.what << " " << s.who;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ArbiterTable, ::testing::Range<std::size_t>(0, cases().size()));

// The deadline tick() must be called by: the driver's deadman, or a
// heartbeat lock's next beat; and the line's stall limit follows the driver.
TEST(Arbiter, DeadlinesAndLineLimit) {
    Arbiter arb(decls(true), 0);
    EXPECT_EQ(arb.next_deadline(), INT64_MAX);
    EXPECT_EQ(arb.line_limit_ns(1000 * kMs), 1000 * kMs);
    arb.unlock(arb.find("beat"), 10 * kMs);
    EXPECT_EQ(arb.next_deadline(), 310 * kMs);
    arb.command(arb.find("teleop"), 100 * kMs);
    EXPECT_EQ(arb.next_deadline(), 310 * kMs);
    EXPECT_EQ(arb.line_limit_ns(1000 * kMs), 250 * kMs);
    arb.unlock(arb.find("beat"), 200 * kMs);
    EXPECT_EQ(arb.next_deadline(), 350 * kMs);
    arb.tick(350 * kMs); // teleop's deadman: the stop is held for it
    EXPECT_EQ(arb.line_limit_ns(1000 * kMs), 250 * kMs);
    EXPECT_EQ(arb.masked_by(arb.find("planner"), 350 * kMs), arb.find("teleop"));
}

} // namespace
