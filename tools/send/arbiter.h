/* SPDX-License-Identifier: MIT */
// Who drives the car when several programs may: named sources, each with a
// priority and a timeout of its own, and locks that mask the sources below
// them. Pure: the caller tells it what each source said and when, and asks
// it what goes on the wire. It fails to the stop frame, never to another
// source: a driver that falls silent or goes away holds the stop for
// itself until it comes back and drives or says "release". Times are
// nanoseconds on the caller's monotonic clock.
#ifndef QEL_TOOLS_ARBITER_H
#define QEL_TOOLS_ARBITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "send_input.h"

namespace qel_tools {

// Why the car has the stop frame.
enum class StopReason { None, Start, Deadman, Lost, Released, Lock, LineDown, Stale };
const char *stop_reason_name(StopReason r); // "deadman", "line down", ...

class Arbiter {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // What the caller does after telling the arbiter something.
    enum class Action {
        Nothing,
        Drive, // send the command just taken
        Stop,  // send the stop frame now
    };

    Arbiter(std::vector<SourceDecl> decls, int64_t now_ns);

    const std::vector<SourceDecl> &decls() const { return decls_; }
    // The declaration named name, or kNone.
    std::size_t find(const std::string &name) const;

    // A command from source s. Drive when s drives now; Nothing when it is
    // masked (the command is dropped, never kept for later).
    Action command(std::size_t s, int64_t now_ns);
    Action release(std::size_t s, int64_t now_ns);
    Action lock(std::size_t s, int64_t now_ns);
    Action unlock(std::size_t s, int64_t now_ns);
    // A source's connection opened or closed (a close without release is
    // "lost" for the source that drives).
    void connected(std::size_t s);
    Action disconnected(std::size_t s, int64_t now_ns);
    // The line came back and the latest command had grown old meanwhile:
    // the stop went in its place.
    void stale(int64_t now_ns);

    // Timeouts: Stop when the driver's deadman or a heartbeat lock fires.
    Action tick(int64_t now_ns);
    // When tick() next has something to do (INT64_MAX: nothing).
    int64_t next_deadline() const;

    // What a source or lock is right now.
    enum class You { Driving, Masked, Idle };
    You state_of(std::size_t s, int64_t now_ns) const;
    // The source or lock that masks s (kNone unless state_of is Masked).
    std::size_t masked_by(std::size_t s, int64_t now_ns) const;

    std::size_t driver() const { return driver_; }
    std::size_t held_for() const { return held_for_; }
    StopReason stopped() const { return stopped_; }
    // The engaged lock of highest priority, or kNone.
    std::size_t engaged_lock(int64_t now_ns) const;
    bool is_connected(std::size_t s) const { return state_[s].connected; }
    // The stall limit: the driver's timeout (or that of the source the stop
    // is held for), or fallback_ns without one.
    int64_t line_limit_ns(int64_t fallback_ns) const;

private:
    struct State {
        bool connected = false;
        bool has_command = false;
        bool released = false;
        int64_t last_ns = 0;     // the latest command (a lock: its latest unlock)
        bool engaged = false;    // a lock without a heartbeat
    };
    bool live(std::size_t s, int64_t now_ns) const;
    bool engaged(std::size_t s, int64_t now_ns) const;
    Action stop_for(StopReason why, std::size_t hold);

    std::vector<SourceDecl> decls_;
    std::vector<State> state_;
    std::size_t driver_ = kNone;
    std::size_t held_for_ = kNone;
    StopReason stopped_ = StopReason::Start;
};

} // namespace qel_tools

#endif
