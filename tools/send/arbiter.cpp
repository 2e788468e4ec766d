// SPDX-License-Identifier: MIT
#include "arbiter.h"

#include <climits>
#include <utility>

namespace qel_tools {

// Decides which declared source may drive and answers each event with the Action its caller has to
// carry out. A command, a release or a disconnect first runs tick(), so timeouts already passed
// are settled before the event is weighed. The outcome is kept in driver_, held_for_ and stopped_:
// stop_for() clears the driver and may keep a hold, command() clears the hold and sets a driver,
// so at most one of the two is set. Source indices are not range checked; callers pass one found
// by find() that is not kNone.
const char *stop_reason_name(StopReason r) {
    switch (r) {
    case StopReason::None:
        return "none";
    case StopReason::Start:
        return "start";
    case StopReason::Deadman:
        return "deadman";
    case StopReason::Lost:
        return "lost";
    case StopReason::Released:
        return "released";
    case StopReason::Lock:
        return "lock";
    case StopReason::LineDown:
        return "line down";
    case StopReason::Stale:
        return "stale";
    }
    return "none";
}

Arbiter::Arbiter(std::vector<SourceDecl> decls, int64_t now_ns)
    : decls_(std::move(decls)), state_(decls_.size()) {
    // A lock with a heartbeat is engaged until its first unlock.
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        state_[i].last_ns = now_ns;
        if (decls_[i].lock && decls_[i].timeout_ns > 0) {
            state_[i].engaged = true;
            stopped_ = StopReason::Lock;
        }
    }
}

std::size_t Arbiter::find(const std::string &name) const {
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        if (decls_[i].name == name) return i;
    }
    return kNone;
}

// The comparison is strict: with a timeout of 200 and a last command at 1000, the source is live
// at 1199 and not at 1200, the very time next_deadline() gives.
bool Arbiter::live(std::size_t s, int64_t now_ns) const {
    const State &st = state_[s];
    if (decls_[s].lock || !st.has_command || st.released) return false;
    return decls_[s].timeout_ns <= 0 || now_ns - st.last_ns < decls_[s].timeout_ns;
}

// A lock counts as engaged by its flag or, with a heartbeat, as soon as its unlocks are overdue,
// even before tick() has set the flag.
bool Arbiter::engaged(std::size_t s, int64_t now_ns) const {
    if (!decls_[s].lock) return false;
    const State &st = state_[s];
    if (st.engaged) return true;
    if (decls_[s].timeout_ns <= 0) return false;
    return !st.has_command || now_ns - st.last_ns >= decls_[s].timeout_ns;
}

std::size_t Arbiter::engaged_lock(int64_t now_ns) const {
    std::size_t best = kNone;
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        // Strictly greater, so among locks of equal priority the one declared first is kept.
        if (engaged(i, now_ns) && (best == kNone || decls_[i].priority > decls_[best].priority)) best = i;
    }
    return best;
}

// Only a strictly higher priority masks. With a source of priority 5 driving, one of priority 3 is
// masked, while another of priority 5 takes over with its next command. The hold is tested apart
// from live(), because the source it is kept for may have timed out or gone.
std::size_t Arbiter::masked_by(std::size_t s, int64_t now_ns) const {
    if (decls_[s].lock || s == driver_) return kNone;
    const int p = decls_[s].priority;
    const std::size_t l = engaged_lock(now_ns);
    if (l != kNone && decls_[l].priority > p) return l;
    if (held_for_ != kNone && held_for_ != s && decls_[held_for_].priority > p) return held_for_;
    if (driver_ != kNone && decls_[driver_].priority > p) return driver_;
    std::size_t best = kNone;
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        if (i == s || decls_[i].priority <= p || !live(i, now_ns)) continue;
        if (best == kNone || decls_[i].priority > decls_[best].priority) best = i;
    }
    return best;
}

Arbiter::You Arbiter::state_of(std::size_t s, int64_t now_ns) const {
    if (decls_[s].lock) return You::Idle;
    if (s == driver_) return You::Driving;
    return masked_by(s, now_ns) != kNone ? You::Masked : You::Idle;
}

Arbiter::Action Arbiter::stop_for(StopReason why, std::size_t hold) {
    driver_ = kNone;
    held_for_ = hold;
    stopped_ = why;
    return Action::Stop;
}

Arbiter::Action Arbiter::command(std::size_t s, int64_t now_ns) {
    if (decls_[s].lock) return Action::Nothing;
    // The timeouts first: a driver whose deadman passed just now has its
    // stop held before this command is weighed.
    const Action timed_out = tick(now_ns);
    State &st = state_[s];
    st.has_command = true;
    st.released = false;
    st.last_ns = now_ns;
    // A masked command still refreshed last_ns, so this source stays live and masks those below
    // it. Returning timed_out passes on a stop that tick() just made: a driver of priority 10
    // times out, a command of priority 5 arrives, and the caller gets Stop.
    if (masked_by(s, now_ns) != kNone) return timed_out;
    driver_ = s;
    held_for_ = kNone;
    stopped_ = StopReason::None;
    return Action::Drive;
}

Arbiter::Action Arbiter::release(std::size_t s, int64_t now_ns) {
    if (decls_[s].lock) return Action::Nothing;
    const Action timed_out = tick(now_ns);
    state_[s].released = true;
    // A source whose stop is held may also release, which ends the hold and lets lower sources
    // drive.
    if (s != driver_ && s != held_for_) return timed_out;
    return stop_for(StopReason::Released, kNone);
}

Arbiter::Action Arbiter::lock(std::size_t s, int64_t now_ns) {
    if (!decls_[s].lock) return Action::Nothing;
    const bool was = engaged(s, now_ns);
    state_[s].engaged = true;
    if (was) return Action::Nothing;
    if (driver_ != kNone && decls_[driver_].priority >= decls_[s].priority) return Action::Nothing;
    // The driver below keeps the stop held for itself: the lock going does
    // not hand the car to a source below it.
    return stop_for(StopReason::Lock, driver_ != kNone ? driver_ : held_for_);
}

Arbiter::Action Arbiter::unlock(std::size_t s, int64_t now_ns) {
    if (!decls_[s].lock) return Action::Nothing;
    State &st = state_[s];
    st.engaged = false;
    // Without this, engaged() would treat a heartbeat lock as never unlocked and keep it engaged.
    st.has_command = true;
    st.last_ns = now_ns;
    return Action::Nothing; // nothing resumes until a command after this
}

void Arbiter::connected(std::size_t s) {
    state_[s].connected = true;
}

Arbiter::Action Arbiter::disconnected(std::size_t s, int64_t now_ns) {
    state_[s].connected = false;
    if (decls_[s].lock) return Action::Nothing; // a heartbeat lock engages by its timeout
    const Action timed_out = tick(now_ns);
    const bool released = state_[s].released;
    // Cleared after tick(): earlier, live() would fail there and the stop would be recorded as
    // Deadman instead of Lost.
    state_[s].has_command = false;
    if (s != driver_ || released) return timed_out;
    return stop_for(StopReason::Lost, s);
}

void Arbiter::stale(int64_t /*now_ns*/) {
    if (driver_ == kNone) return;
    stop_for(StopReason::Stale, driver_);
}

Arbiter::Action Arbiter::tick(int64_t now_ns) {
    Action action = Action::Nothing;
    if (driver_ != kNone && !live(driver_, now_ns)) action = stop_for(StopReason::Deadman, driver_);
    // A heartbeat lock whose unlocks stopped coming engages.
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        if (!decls_[i].lock || decls_[i].timeout_ns <= 0 || state_[i].engaged || !engaged(i, now_ns)) continue;
        state_[i].engaged = true; // until the next unlock
        if (driver_ != kNone && decls_[driver_].priority >= decls_[i].priority) continue;
        // After a first stop driver_ is kNone, so a second lock firing in the same pass hands on
        // held_for_ and the hold survives.
        action = stop_for(StopReason::Lock, driver_ != kNone ? driver_ : held_for_);
    }
    return action;
}

int64_t Arbiter::next_deadline() const {
    int64_t next = INT64_MAX;
    if (driver_ != kNone && decls_[driver_].timeout_ns > 0) next = state_[driver_].last_ns + decls_[driver_].timeout_ns;
    for (std::size_t i = 0; i < decls_.size(); ++i) {
        const State &st = state_[i];
        // An engaged lock has no deadline, as only an unlock starts its count again.
        if (!decls_[i].lock || decls_[i].timeout_ns <= 0 || st.engaged || !st.has_command) continue;
        const int64_t due = st.last_ns + decls_[i].timeout_ns;
        if (due < next) next = due;
    }
    return next;
}

int64_t Arbiter::line_limit_ns(int64_t fallback_ns) const {
    const std::size_t d = driver_ != kNone ? driver_ : held_for_;
    if (d != kNone && decls_[d].timeout_ns > 0) return decls_[d].timeout_ns;
    return fallback_ns;
}

} // namespace qel_tools
