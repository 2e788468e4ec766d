// SPDX-License-Identifier: MIT
#include "send_schedule.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace qel_tools {

ScheduleOptions ScheduleOptions::from(const SendOptions &o) {
    ScheduleOptions s;
    s.source = o.source;
    s.pairs = o.pairs;
    s.interval_ns = static_cast<int64_t>(o.interval_ms) * 1000000;
    s.speed = o.speed;
    s.loop = o.loop;
    s.has_stop = o.has_stop;
    s.stop = o.stop;
    s.deadman_ns = static_cast<int64_t>(o.deadman_ms) * 1000000;
    s.repeat_hz = o.repeat_hz;
    s.reconnect = o.reconnect;
    return s;
}

SendSchedule::SendSchedule(ScheduleOptions o, int64_t now_ns)
    : o_(std::move(o)), repeat_(o_.repeat_hz > 0 ? o_.repeat_hz : 1.0) {
    begin_ns_ = now_ns;
    last_command_ns_ = now_ns;
    input_open_ = !scheduled();
}

void SendSchedule::start_waiting(int64_t now_ns) {
    waiting_ = true;
    down_ = true;
    down_since_ns_ = now_ns;
    next_probe_ns_ = now_ns + o_.probe_ns;
}

uint64_t SendSchedule::planned() const {
    if (o_.source == SendOptions::Source::Arguments) return o_.pairs.size();
    if (o_.source == SendOptions::Source::Replay && !o_.loop) return o_.pairs.size();
    return 0;
}

bool SendSchedule::more_planned() const {
    if (o_.pairs.empty()) return false;
    return next_ < o_.pairs.size() || (o_.source == SendOptions::Source::Replay && o_.loop);
}

bool SendSchedule::next_due(int64_t &due) const {
    if (!scheduled() || waiting_ || !more_planned()) return false;
    if (o_.source == SendOptions::Source::Arguments) {
        due = next_ == 0 || o_.interval_ns == 0 ? 0 : last_taken_ns_ + o_.interval_ns;
        return true;
    }
    due = begin_ns_ + replay_due_ns(o_.times_us, next_, pass_, o_.speed);
    return true;
}

Pair SendSchedule::take(int64_t now_ns) {
    const Pair p = o_.pairs[next_];
    last_taken_ns_ = now_ns;
    if (++next_ == o_.pairs.size() && o_.source == SendOptions::Source::Replay && o_.loop) {
        next_ = 0;
        ++pass_;
    }
    return p;
}

void SendSchedule::hold(Pair p, FrameKind kind) {
    latest_ = p;
    has_latest_ = true;
    latest_is_stop_ = kind == FrameKind::Deadman || kind == FrameKind::Stale;
    pending_ = true;
    pending_kind_ = kind;
}

Step SendSchedule::send(Pair p, FrameKind kind) {
    sending_ = Step{Step::What::Send, p, kind, 0};
    return sending_;
}

// A new command goes now or, while the line is away, replaces whatever was
// waiting: only the latest command counts.
Step SendSchedule::take_command(int64_t now_ns, Pair p, FrameKind kind) {
    last_command_ns_ = now_ns;
    deadman_fired_ = false;
    if (down_) {
        hold(p, kind);
        return Step{};
    }
    return send(p, kind);
}

Step SendSchedule::command(int64_t now_ns, Pair p) { return command(now_ns, p, FrameKind::Command); }

Step SendSchedule::command(int64_t now_ns, Pair p, FrameKind kind) {
    if (end_ != End::Running) return Step{};
    return take_command(now_ns, p, kind);
}

void SendSchedule::input_ended() { input_open_ = false; }

Step SendSchedule::next(int64_t now_ns) {
    for (;;) {
        if (end_ != End::Running) return Step{Step::What::End, {}, FrameKind::Command, 0};
        if (down_ && now_ns >= next_probe_ns_) return Step{Step::What::Probe, {}, FrameKind::Command, 0};
        int64_t due = 0;
        if (next_due(due) && due <= now_ns) {
            const Step s = take_command(now_ns, take(now_ns));
            if (s.what == Step::What::Send) return s;
            continue;
        }
        // The commands have all come: the run ends, unless the latest still
        // waits for the line to come back, or --repeat holds the last pair
        // of the arguments until a signal.
        const bool commands_done = scheduled() ? !waiting_ && !more_planned() : !input_open_;
        const bool arguments = o_.source == SendOptions::Source::Arguments;
        const bool holding = arguments && o_.repeat_hz > 0;
        // Input that has ended while the line is down has nothing left
        // worth waiting for: what it last said grows old meanwhile. (The
        // arguments are what the command line asks for: their latest
        // still goes when the line is back.)
        if (commands_done && down_ && !arguments) {
            end_ = End::DownAtEnd;
            continue;
        }
        if (commands_done && !(down_ && pending_) && !holding) {
            end_ = End::Done;
            continue;
        }
        if (deadman_armed() && now_ns >= deadman_due_ns()) {
            deadman_fired_ = true;
            if (!down_) return send(o_.stop, FrameKind::Deadman);
            hold(o_.stop, FrameKind::Deadman);
            continue;
        }
        const bool repeating = !down_ && has_latest_ && o_.repeat_hz > 0;
        if (repeating && now_ns >= repeat_.due_ns()) return send(latest_, FrameKind::Repeat);

        int64_t wake = INT64_MAX;
        if (next_due(due)) wake = std::min(wake, due);
        if (deadman_armed()) wake = std::min(wake, deadman_due_ns());
        if (repeating) wake = std::min(wake, repeat_.due_ns());
        if (down_) wake = std::min(wake, next_probe_ns_);
        return Step{Step::What::Wait, {}, FrameKind::Command, wake};
    }
}

void SendSchedule::sent(int64_t now_ns) {
    switch (sending_.kind) {
    case FrameKind::Command:
        ++commands_;
        break;
    case FrameKind::Repeat:
        ++repeats_;
        break;
    case FrameKind::Deadman:
        ++deadman_stops_;
        break;
    case FrameKind::Stale:
        break;
    }
    latest_ = sending_.pair;
    has_latest_ = true;
    if (sending_.kind != FrameKind::Repeat) {
        latest_is_stop_ = sending_.kind == FrameKind::Deadman || sending_.kind == FrameKind::Stale;
    }
    if (sending_.kind == FrameKind::Repeat) {
        repeat_.advance(now_ns);
    } else {
        repeat_.restart(now_ns);
    }
}

void SendSchedule::send_failed(int64_t now_ns) {
    hold(sending_.pair, sending_.kind);
    line_down(now_ns);
}

// Without --reconnect a hang-up ends the run; with it, an outage begins.
void SendSchedule::line_down(int64_t now_ns) {
    if (!o_.reconnect) {
        end_ = End::HungUp;
        return;
    }
    if (down_) return;
    down_ = true;
    down_since_ns_ = now_ns;
    next_probe_ns_ = now_ns + o_.probe_ns;
}

void SendSchedule::probe_failed(int64_t now_ns) { next_probe_ns_ = now_ns + o_.probe_ns; }

Step SendSchedule::line_back(int64_t now_ns) {
    next_probe_ns_ = now_ns + o_.probe_ns;
    if (!down_) return Step{};
    down_ = false;
    if (waiting_) {
        // The run begins now for what has a plan; standard input's latest
        // command goes if it is fresh.
        waiting_ = false;
        appeared_after_ns_ = now_ns - down_since_ns_;
        if (scheduled()) {
            begin_ns_ = now_ns;
            last_command_ns_ = now_ns;
            return Step{};
        }
    } else {
        outages_.push_back(now_ns - down_since_ns_);
    }
    stale_age_ns_ = -1;
    // A command from standard input or a recording that grew old while the
    // line was away is not resumed: the stop frame goes in its place (and
    // repeats with --repeat), and the run waits for a new command.
    const int64_t age = now_ns - last_command_ns_;
    const bool stale = o_.source != SendOptions::Source::Arguments && has_latest_ && !latest_is_stop_ &&
                       age >= (o_.deadman_ns > 0 ? o_.deadman_ns : o_.fresh_ns);
    if (stale) {
        stale_age_ns_ = age;
        pending_ = false;
        deadman_fired_ = true; // stopped already
        if (!o_.has_stop) {
            has_latest_ = false;
            return Step{};
        }
        return send(o_.stop, FrameKind::Stale);
    }
    if (pending_) {
        pending_ = false;
        return send(latest_, pending_kind_);
    }
    if (has_latest_) return send(latest_, FrameKind::Repeat);
    return Step{};
}

void SendSchedule::stop(End why) {
    if (end_ == End::Running) end_ = why;
}

SendSchedule::FinalStop SendSchedule::final_stop() const {
    if (!o_.has_stop) return FinalStop::None;
    if (down_ || end_ == End::HungUp || end_ == End::InUse) return FinalStop::LineDown;
    return FinalStop::Send;
}

} // namespace qel_tools
