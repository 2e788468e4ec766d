/* SPDX-License-Identifier: MIT */
// qel-send's timing, without any I/O: given the clock, the commands taken
// and the state of the line, it says what to send and when to wake. The
// caller polls, reads, writes and reconnects, and tells the schedule what
// happened. Times are nanoseconds on the caller's monotonic clock.
#ifndef QEL_TOOLS_SEND_SCHEDULE_H
#define QEL_TOOLS_SEND_SCHEDULE_H

#include <cstdint>
#include <vector>

#include "send_input.h"

namespace qel_tools {

struct ScheduleOptions {
    SendOptions::Source source = SendOptions::Source::Arguments;
    std::vector<Pair> pairs;        // Arguments, or the recording's pairs for Replay
    std::vector<uint64_t> times_us; // Replay: the recorded times
    int64_t interval_ns = 0;        // Arguments: the gap between pairs
    double speed = 1.0;             // Replay
    bool loop = false;              // Replay
    bool has_stop = false;
    Pair stop{};
    int64_t deadman_ns = 0; // 0: no deadman
    double repeat_hz = 0;   // 0: no repeats
    bool reconnect = false;
    int64_t probe_ns = 50 * 1000000; // how often a gone line is looked for
    // After an outage, the latest command from standard input or a
    // recording is resumed only if it came less than --deadman's time ago,
    // or without --deadman less than this; an older one gives way to the
    // stop frame.
    int64_t fresh_ns = 1000000000;

    // The sender's options, as the command line gave them.
    static ScheduleOptions from(const SendOptions &o);
};

// Why a frame goes.
enum class FrameKind {
    Command, // a new command
    Repeat,  // the latest frame again (--repeat, or after an outage)
    Deadman, // the stop frame, because no command came in time
    Stale,   // the stop frame, because the latest command grew old in an outage
};

// What the caller does next.
struct Step {
    enum class What {
        None,  // nothing (only from command(): the line is down)
        Send,  // send pair, then call sent() or send_failed()
        Probe, // look for the line; then line_back() or probe_failed()
        Wait,  // wait for input or the line until wake_ns (INT64_MAX: no deadline)
        End,   // the run is over; see end()
    };
    What what = What::None;
    Pair pair{};
    FrameKind kind = FrameKind::Command;
    int64_t wake_ns = 0;
};

class SendSchedule {
public:
    // How the run ended, as far as the schedule knows; the caller adds what
    // it sees itself (signals, read and write errors).
    enum class End {
        Running,
        Done,   // every command went
        Signal, // a stop signal
        HungUp, // the line hung up (without --reconnect), or cannot be waited on
        Output, // writing standard output failed
        Input,  // reading standard input failed
        InUse,  // the device came back as a terminal in use
        DownAtEnd, // the input ended while the line was down
    };
    // What happens to the stop frame at the end.
    enum class FinalStop { None, Send, LineDown };

    SendSchedule(ScheduleOptions o, int64_t now_ns);

    // With --reconnect, DEVICE was not there at the start: wait for it to
    // appear. The arguments and a recording begin once it is there;
    // standard input is read meanwhile, only its latest command counting.
    void start_waiting(int64_t now_ns);
    // How long the run waited for DEVICE to appear at the start: -1 if it
    // did not have to, or (while still waiting) never saw it.
    int64_t appeared_after_ns() const { return appeared_after_ns_; }
    bool waiting_to_appear() const { return waiting_; }

    // The next thing to do at now. Scheduled commands that fall due while
    // the line is down are taken here, the latest replacing the earlier.
    Step next(int64_t now_ns);

    // A command from standard input: Send at once, or None while the line
    // is down (it then waits, replacing any command before it).
    Step command(int64_t now_ns, Pair p);
    // The same for a frame that another part chose, such as the stop frame
    // when a source's deadman passes (kind Deadman): it repeats and waits
    // for the line as a command does, and counts as its kind.
    Step command(int64_t now_ns, Pair p, FrameKind kind);
    // Standard input ended.
    void input_ended();

    // The frame of the last Send step went out at now.
    void sent(int64_t now_ns);
    // The line hung up before the frame of the last Send step could go: it
    // goes once the line is back, unless a newer one comes first.
    void send_failed(int64_t now_ns);
    // The line hung up while idle.
    void line_down(int64_t now_ns);

    // The probe found the line and started it again: what to send first, if
    // anything (What::Send or What::None).
    Step line_back(int64_t now_ns);
    // The probe found nothing usable; the next one is due a period later.
    void probe_failed(int64_t now_ns);
    // How old the latest command was when the last line_back() found it too
    // old to resume (then the stop frame went, if there is one); -1 if it
    // was fresh or there was none.
    int64_t stale_age_ns() const { return stale_age_ns_; }

    // Something outside the schedule ended the run.
    void stop(End why);
    End end() const { return end_; }
    // Whether the stop frame goes last: only while the line takes frames.
    FinalStop final_stop() const;

    bool down() const { return down_; }
    int64_t down_since_ns() const { return down_since_ns_; }
    // Lengths of the outages that ended.
    const std::vector<int64_t> &outages() const { return outages_; }
    uint64_t commands_sent() const { return commands_; }
    uint64_t repeats_sent() const { return repeats_; }
    uint64_t deadman_stops() const { return deadman_stops_; }
    // The commands the run was to send, when that is known: the arguments,
    // or the recording played once; 0 otherwise.
    uint64_t planned() const;

private:
    bool scheduled() const {
        return o_.source != SendOptions::Source::Stdin && o_.source != SendOptions::Source::Socket;
    }
    bool more_planned() const;
    bool next_due(int64_t &due) const;
    Pair take(int64_t now_ns);
    Step take_command(int64_t now_ns, Pair p, FrameKind kind = FrameKind::Command);
    bool deadman_armed() const { return o_.deadman_ns > 0 && !deadman_fired_ && !(waiting_ && scheduled()); }
    int64_t deadman_due_ns() const { return last_command_ns_ + o_.deadman_ns; }
    void hold(Pair p, FrameKind kind);
    Step send(Pair p, FrameKind kind);

    ScheduleOptions o_;
    RepeatSchedule repeat_;
    End end_ = End::Running;

    // The plan (Arguments, Replay).
    std::size_t next_ = 0;
    uint64_t pass_ = 0;
    int64_t begin_ns_ = 0;
    int64_t last_taken_ns_ = 0;
    bool input_open_ = true; // Stdin

    Step sending_{};     // the Send step handed out last
    Pair latest_{};      // the frame that repeats, or waits for the line
    bool has_latest_ = false;
    bool latest_is_stop_ = false; // latest_ is the stop frame, not a command
    bool pending_ = false; // latest_ waits for the line to come back
    FrameKind pending_kind_ = FrameKind::Command;
    int64_t last_command_ns_ = 0;
    bool deadman_fired_ = false;

    bool down_ = false;
    int64_t down_since_ns_ = 0;
    int64_t next_probe_ns_ = 0;
    std::vector<int64_t> outages_;
    int64_t stale_age_ns_ = -1;
    bool waiting_ = false; // for DEVICE to appear at the start
    int64_t appeared_after_ns_ = -1;

    uint64_t commands_ = 0;
    uint64_t repeats_ = 0;
    uint64_t deadman_stops_ = 0;
};

// Which frames --trace lets through: all, none, or (changes) a frame whose A
// or B differs from the frame before it, and every stop frame.
class TraceFilter {
public:
    explicit TraceFilter(SendOptions::Trace level) : level_(level) {}
    // Whether the frame about to go is traced; call once for each frame.
    bool traced(Pair p, bool stop_frame) {
        const bool changed = !any_ || p != last_;
        any_ = true;
        last_ = p;
        switch (level_) {
        case SendOptions::Trace::All:
            return true;
        case SendOptions::Trace::None:
            return false;
        case SendOptions::Trace::Changes:
            break;
        }
        return changed || stop_frame;
    }

private:
    SendOptions::Trace level_;
    bool any_ = false;
    Pair last_{};
};

} // namespace qel_tools

#endif
