// SPDX-License-Identifier: MIT
// Torn frames' rests: the table, the wait for room, and the exit.
//
// Every change to a slot is made while the slot is claimed, by one process
// at a time, and a write together with the record of what it took is made
// with signals held back. So a handler that calls exit() while a call waits
// for room finds the rest in the table and sends it, and never sends bytes
// the line already has.
//
// A claim names its claimer (pid and start time) in the slot's state word,
// so a claim whose process died, at whatever point of it, is taken over
// rather than blocking the line for good. Each fill and each free of a slot
// moves its generation on: whoever found a slot checks, once it holds the
// claim, that it is still the same rest of the same line, and lets go
// without writing if not.

#include "held_rests.h"

#include "port.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qel {

namespace {

constexpr std::size_t kFrameSize = sizeof(send_buff);
constexpr std::size_t kHeldLines = 8;
// A node's path as /proc tells it; a longer one is not kept.
constexpr std::size_t kPathLen = 108;

// All the waiting one call may do for a torn frame's rest, after its first
// retry.
constexpr int64_t kRestBudgetNs = 1000000;
// All the waiting the held rests may cost at exit, or a rest that finds the
// table full.
constexpr int64_t kLastChanceNs = 100000000;

// A slot's state word: its kind in the low two bits; a claim also holds its
// claimer, as pid << 32 | (start time in ticks, low 30 bits) << 2.
enum Kind : uint64_t {
    kFree = 0,
    kHeld = 1,         // a rest waits for its line
    kBusyFromHeld = 2, // claimed to be written or changed
    kBusyFromFree = 3, // claimed to be filled
};
constexpr uint64_t kKindMask = 3;

struct Slot {
    uint64_t state;
    uint32_t generation; // moves on with each fill and each free
    uint32_t len;
    LineId line;
    int32_t number; // the descriptor the rest was last meant to go through
    int32_t owner;  // the process whose descriptor number is
    std::array<uint8_t, kFrameSize - 1> bytes;
    // The node the line was opened as, so that the rest still goes at exit
    // when the application has closed its own descriptor; "" if unknown.
    std::array<char, kPathLen> path;
};

struct RestTable {
    uint32_t held; // slots in use
    std::array<Slot, kHeldLines> slots;
};

RestTable g_own_table{};
RestTable *g_table = &g_own_table;

// What /proc tells of a process: its state (field 3 of /proc/PID/stat) and
// its start time in clock ticks since boot (field 22).
struct ProcessMark {
    bool known;
    char state;
    uint64_t start;
};

ProcessMark process_mark(pid_t pid) {
    ProcessMark mark{false, '?', 0};
    char name[40];
    (void)std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    const int stat_fd = open(name, O_RDONLY | O_CLOEXEC);
    if (stat_fd < 0) {
        return mark;
    }
    std::array<char, 1024> text{};
    const ssize_t n = read(stat_fd, text.data(), text.size() - 1);
    close(stat_fd);
    // The command name, in parentheses, may hold anything: count from its end.
    const char *at = nullptr;
    for (ssize_t i = n - 1; i >= 0; --i) {
        if (text[static_cast<std::size_t>(i)] == ')') {
            at = &text[static_cast<std::size_t>(i)];
            break;
        }
    }
    if (at == nullptr || at[1] != ' ') {
        return mark;
    }
    mark.state = at[2];
    int field = 3;
    for (const char *p = at + 2; *p != '\0'; ++p) {
        if (*p == ' ' && ++field == 22) {
            for (++p; *p >= '0' && *p <= '9'; ++p) {
                mark.start = mark.start * 10 + static_cast<uint64_t>(*p - '0');
            }
            mark.known = true;
            return mark;
        }
    }
    return mark;
}

constexpr uint64_t kStartMask = (1ULL << 30) - 1;

// This process as a claimer: its pid and start time, found once per process.
uint64_t claimer_self() {
    static pid_t known_pid = 0;
    static uint64_t known = 0;
    const pid_t pid = getpid();
    if (pid != known_pid) {
        const ProcessMark mark = process_mark(pid);
        known = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | ((mark.start & kStartMask) << 2);
        known_pid = pid;
    }
    return known;
}

// False once a claim's process is gone: no such pid, a zombie, or another
// process under its pid (another start time). A process this one cannot
// look at counts as alive.
bool claimer_alive(uint64_t word) {
    const auto pid = static_cast<pid_t>(word >> 32);
    if (pid <= 0) {
        return false;
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    const ProcessMark mark = process_mark(pid);
    if (!mark.known) {
        return true;
    }
    return mark.state != 'Z' && mark.state != 'X' && (mark.start & kStartMask) == ((word >> 2) & kStartMask);
}

// A page shared with every child forked from now on. If none can be had,
// each process keeps its own table, as a plain library would.
__attribute__((constructor)) void share_rests() {
    const int saved_errno = errno;
    void *page = mmap(nullptr, sizeof(RestTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        g_table = static_cast<RestTable *>(page); // zero-filled: every slot free
        g_rests_held = &g_table->held;
    }
    errno = saved_errno;
}

// A claim whose claimer died is undone: a slot being written is held
// again with what it held, one being filled is free again (and counted out:
// a fill counts itself in before it claims).
void take_over(Slot &s, uint64_t seen) {
    const bool filling = (seen & kKindMask) == kBusyFromFree;
    if (__atomic_compare_exchange_n(&s.state, &seen, filling ? kFree : kHeld, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED) &&
        filling) {
        __atomic_fetch_add(&s.generation, 1, __ATOMIC_RELEASE);
        __atomic_fetch_sub(&g_table->held, 1, __ATOMIC_RELEASE);
    }
}

// Claims s if it is in state from (kFree or kHeld), taking over the claim of
// a claimer that died.
bool claim(Slot &s, uint64_t from) {
    const uint64_t mine = claimer_self() | (from == kFree ? kBusyFromFree : kBusyFromHeld);
    for (int tries = 0; tries < 4; ++tries) {
        uint64_t seen = __atomic_load_n(&s.state, __ATOMIC_ACQUIRE);
        if (seen == from) {
            if (__atomic_compare_exchange_n(&s.state, &seen, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                return true;
            }
            continue;
        }
        if ((seen & kKindMask) < kBusyFromHeld || claimer_alive(seen)) {
            return false;
        }
        take_over(s, seen);
    }
    return false;
}

// Lets go of a claimed slot: held with its first left bytes, or free.
void settle(Slot &s, std::size_t left) {
    s.len = static_cast<uint32_t>(left);
    if (left == 0) {
        __atomic_fetch_add(&s.generation, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&s.state, kFree, __ATOMIC_RELEASE);
        __atomic_fetch_sub(&g_table->held, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&s.state, kHeld, __ATOMIC_RELEASE);
    }
}

// A slot found while unclaimed: which one, and which fill of it.
struct Found {
    Slot *slot;
    uint32_t generation;
};

uint32_t generation_of(const Slot &s) { return __atomic_load_n(&s.generation, __ATOMIC_ACQUIRE); }

// The slot held for the line that port reaches (identified as line).
Found held_for(int port, const LineId &line) {
    for (Slot &s : g_table->slots) {
        const uint32_t generation = generation_of(s);
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != kFree &&
            same_open_line(port, line, s.line, s.number, s.owner)) {
            return Found{&s, generation};
        }
    }
    return Found{nullptr, 0};
}

enum class Claimed {
    Ours,  // claimed, and still the rest it was found as
    Busy,  // another live process is writing or changing it
    Moved, // it came free, or holds another rest now
};

// Claims a slot found as fill generation, and keeps the claim only while it
// is still that fill (and, given a port, still that port's line).
Claimed claim_found(Slot &s, uint32_t generation, int port, const LineId *line) {
    if (!claim(s, kHeld)) {
        return __atomic_load_n(&s.state, __ATOMIC_ACQUIRE) == kFree ? Claimed::Moved : Claimed::Busy;
    }
    if (s.generation == generation && (line == nullptr || same_open_line(port, *line, s.line, s.number, s.owner))) {
        return Claimed::Ours;
    }
    settle(s, s.len); // another fill: not ours to write
    return Claimed::Moved;
}

// Signals wait while a write and the record of what it took are made, so a
// handler never sees the one without the other.
class SignalsHeldBack {
public:
    SignalsHeldBack() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeldBack() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeldBack(const SignalsHeldBack &) = delete;
    SignalsHeldBack &operator=(const SignalsHeldBack &) = delete;

private:
    sigset_t saved_;
};

// Takes the first sent bytes of a claimed slot's rest off it.
std::size_t take_off(Slot &s, std::size_t sent) {
    const std::size_t left = s.len - sent;
    std::memmove(s.bytes.data(), &s.bytes[sent], left);
    return left;
}

// The node behind number, as /proc names it; only for a device that can be
// opened again by name (a pty master cannot: each open makes a new one).
void record_path(Slot &s, int number) {
    s.path[0] = '\0';
    if (!s.line.node || s.line.pty >= 0) {
        return;
    }
    char link[32];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", number);
    const ssize_t n = readlink(link, s.path.data(), s.path.size());
    s.path[n > 0 && static_cast<std::size_t>(n) < s.path.size() ? static_cast<std::size_t>(n) : 0] = '\0';
}

// True while the node at the slot's path is still the very one its line
// was opened as (the same device, file system, inode and change time): by
// name, a node made anew may be another device's. O_PATH looks at the node
// without opening the device.
bool node_still_there(const Slot &s) {
    if (s.path[0] == '\0') {
        return false;
    }
    const int look = open(s.path.data(), O_PATH | O_CLOEXEC);
    if (look < 0) {
        return false;
    }
    LineId now{};
    const bool same = identify(look, now) && same_line(now, s.line);
    close(look);
    return same;
}

// The slot's node opened again, if it is still the line's; else -1.
int reopen(const Slot &s) {
    if (!node_still_there(s)) {
        return -1;
    }
    const int number = open(s.path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    LineId now{};
    if (number >= 0 && !(identify(number, now) && same_line(now, s.line))) {
        close(number);
        return -1;
    }
    return number;
}

// A descriptor of this process that still reaches the slot's line: the one
// the rest was meant for, fd, or the port the library opened; -1 if none.
int reaching(const Slot &s) {
    const std::array<int, 3> candidates{s.number, fd, own_port()};
    for (const int number : candidates) {
        // cppcheck-suppress useStlAlgorithm
        if (number >= 0 && reaches(number, s.line, s.number, s.owner)) {
            return number;
        }
    }
    return -1;
}

// A free slot, claimed and counted. When all are taken, one whose line no
// descriptor reaches, nor its node, is given up, and then taken like any
// free one: that rest was waiting for a line nobody can write to any more.
Slot *free_slot() {
    for (int round = 0; round < 2; ++round) {
        for (Slot &s : g_table->slots) {
            // Counted in before the claim, so that a claimer that dies
            // holding it is counted out by whoever takes its claim over.
            __atomic_fetch_add(&g_table->held, 1, __ATOMIC_ACQUIRE);
            if (claim(s, kFree)) {
                return &s;
            }
            __atomic_fetch_sub(&g_table->held, 1, __ATOMIC_RELEASE);
        }
        for (Slot &s : g_table->slots) {
            if (round == 0 && claim(s, kHeld)) {
                settle(s, reaching(s) < 0 && !node_still_there(s) ? 0 : s.len);
            }
        }
    }
    return nullptr;
}

enum class Outcome {
    Sent,    // all of it
    Pending, // some is left, and the line may take it later
    Gone,    // the line failed, or another process took the rest
};

// Tries to get a held rest (fill generation of slot s) onto the line
// through port by deadline, sleeping the line's time between tries, so it
// never spins; always tries once. A blocking port is written only once poll
// has found room, so no write can block past the deadline.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor, then its line's rate
Outcome push(Slot &s, uint32_t generation, int port, int64_t bits_per_second, int64_t deadline) {
    const bool blocking = !is_nonblocking(port);
    for (;;) {
        if (blocking) {
            const int64_t left_ns = deadline - now_ns();
            pollfd pfd{port, POLLOUT, 0};
            const int wait_ms = left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0;
            const int ready = poll(&pfd, 1, wait_ms);
            if (ready < 0 && errno == EINTR) {
                continue; // a signal says nothing of the line: wait on to the deadline
            }
            if (ready != 1 || (pfd.revents & POLLOUT) == 0) {
                return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Outcome::Gone : Outcome::Pending;
            }
        }
        if (claim_found(s, generation, port, nullptr) != Claimed::Ours) {
            return Outcome::Gone;
        }
        std::size_t left = s.len;
        {
            const SignalsHeldBack quiet;
            const ssize_t n = write(port, s.bytes.data(), left);
            const int err = errno;
            if (n > 0) {
                left = take_off(s, static_cast<std::size_t>(n));
            } else if (n < 0 && !refused_for_now(err)) {
                left = 0; // the line is gone, and its rest with it
            }
            settle(s, left);
            errno = err;
            if (left == 0) {
                return n > 0 ? Outcome::Sent : Outcome::Gone;
            }
        }
        const int64_t now = now_ns();
        if (now >= deadline) {
            return Outcome::Pending;
        }
        const int64_t next = now + line_time_ns(left, bits_per_second);
        sleep_until_ns(next < deadline ? next : deadline);
    }
}

// Fills a claimed slot with a rest for port's line, and lets it be held;
// returns the fill's generation.
uint32_t fill(Slot &s, int port, const LineId &line, const uint8_t *rest, std::size_t left) {
    s.line = line;
    s.number = port;
    s.owner = getpid();
    std::memcpy(s.bytes.data(), rest, left);
    record_path(s, port);
    const uint32_t generation = __atomic_add_fetch(&s.generation, 1, __ATOMIC_RELEASE);
    settle(s, left);
    return generation;
}

// A rest that finds every slot taken by a live line gets the last-chance
// wait instead, through a slot of its own on the stack that nobody else
// sees; if even that is not enough, it is lost, and the half frame before
// it stays on the line.
void last_chance(int port, const LineId &line, const uint8_t *rest, std::size_t left) {
    Slot s{};
    s.line = line;
    s.number = port;
    s.owner = getpid();
    std::memcpy(s.bytes.data(), rest, left);
    s.len = static_cast<uint32_t>(left);
    s.state = kHeld;
    // Counted while it waits, like any held rest, so that settle() counts it out.
    __atomic_fetch_add(&g_table->held, 1, __ATOMIC_ACQUIRE);
    if (push(s, 0, port, output_bits_per_second(port), now_ns() + kLastChanceNs) == Outcome::Pending &&
        claim(s, kHeld)) {
        settle(s, 0);
    }
}

// The port took part of a frame, and the rest is in slot s (fill
// generation). Wait the time the line needs for the missing bytes and try
// the rest again, always at least once; further tries share one short
// budget, and what still does not go stays held. A port the application
// made blocking gets no retry here: a second write could block for good.
void finish_torn(Slot &s, uint32_t generation, int port) {
    if (!is_nonblocking(port)) {
        return;
    }
    const int64_t start = now_ns();
    const int64_t bits_per_second = output_bits_per_second(port);
    const int64_t first = line_time_ns(s.len, bits_per_second);
    sleep_until_ns(start + (first < kRestBudgetNs ? first : kRestBudgetNs));
    (void)push(s, generation, port, bits_per_second, start + kRestBudgetNs);
}

// The shared page goes with the library: a process that loads and unloads
// it many times keeps no page per load. From then on this process has its
// own table again, for whatever still runs after.
void unshare_rests() {
    if (g_table == &g_own_table) {
        return;
    }
    RestTable *const page = g_table;
    g_rests_held = &g_own_table.held;
    g_table = &g_own_table;
    (void)munmap(page, sizeof(RestTable));
}

// At a normal exit (and when the library is unloaded) the held rests go
// out, within one bound for them all, through any descriptor of this
// process that still reaches their line, or through the line's node opened
// again, so that the controller and the next run do not start on half a
// frame. A rest that this process cannot send stays in the table for the
// processes that share it.
__attribute__((destructor)) void send_held_rests() {
    const int saved_errno = errno;
    if (rests_held()) {
        const int64_t deadline = now_ns() + kLastChanceNs;
        for (Slot &s : g_table->slots) {
            const uint32_t generation = generation_of(s);
            if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != kHeld) {
                continue;
            }
            int number = reaching(s);
            const bool opened = number < 0;
            if (opened) {
                number = reopen(s);
            }
            if (number >= 0) {
                (void)push(s, generation, number, output_bits_per_second(number), deadline);
            }
            if (opened && number >= 0) {
                close(number);
            }
        }
    }
    unshare_rests();
    errno = saved_errno;
}

} // namespace

uint32_t *g_rests_held = &g_own_table.held;

void after_short_write(int port, send_buff frame, ssize_t sent) {
    if (sent <= 0 || static_cast<std::size_t>(sent) >= kFrameSize) {
        return;
    }
    const auto taken = static_cast<std::size_t>(sent);
    const uint8_t *rest = &frame.bytes[taken];
    const std::size_t left = kFrameSize - taken;
    LineId line{};
    if (!identify(port, line)) {
        return;
    }
    // Held before the wait, so that an exit during it still sends the rest.
    Slot *s = free_slot();
    if (s == nullptr) {
        last_chance(port, line, rest, left);
        return;
    }
    const uint32_t generation = fill(*s, port, line, rest, left);
    finish_torn(*s, generation, port);
}

void write_after_rest(int port, send_buff frame) {
    LineId line{};
    if (!identify(port, line)) {
        write_whole(port, frame);
        return;
    }
    Found found = held_for(port, line);
    Claimed claimed = Claimed::Moved;
    // A slot that moved on under us is looked for again: its rest went, or
    // another line's took the slot, and this line may still have one.
    for (std::size_t tries = 0; found.slot != nullptr && tries <= kHeldLines; ++tries) {
        claimed = claim_found(*found.slot, found.generation, port, &line);
        if (claimed != Claimed::Moved) {
            break;
        }
        found = held_for(port, line);
    }
    if (found.slot == nullptr || claimed == Claimed::Moved) {
        write_whole(port, frame);
        return;
    }
    if (claimed == Claimed::Busy) {
        return; // another process is writing this line's rest: the frame cannot go behind it
    }
    Slot &s = *found.slot;
    s.number = port;
    s.owner = getpid();
    s.line = line; // the node as it is now: a touch of it since changes nothing
    const std::size_t held = s.len;
    std::array<uint8_t, 2 * kFrameSize - 1> out;
    std::memcpy(out.data(), s.bytes.data(), held);
    std::memcpy(&out[held], frame.bytes, kFrameSize);
    {
        const SignalsHeldBack quiet;
        const ssize_t n = write(port, out.data(), held + kFrameSize);
        const int err = errno;
        if (n < 0) {
            settle(s, refused_for_now(err) ? held : 0); // a line that failed takes its rest with it
            errno = err;
            return;
        }
        const auto sent = static_cast<std::size_t>(n);
        if (sent < held) {
            settle(s, take_off(s, sent)); // the line's queue is full: the frame is dropped whole
            errno = err;
            return;
        }
        const std::size_t frame_sent = sent - held;
        if (frame_sent == 0 || frame_sent == kFrameSize) {
            settle(s, 0); // the frame went whole, or not at all and is dropped whole
            errno = err;
            return;
        }
        // The frame itself tore: its rest takes the slot over at once, as a
        // fill of its own.
        std::memcpy(s.bytes.data(), &frame.bytes[frame_sent], kFrameSize - frame_sent);
        __atomic_fetch_add(&s.generation, 1, __ATOMIC_RELEASE);
        settle(s, kFrameSize - frame_sent);
        errno = err;
    }
    finish_torn(s, generation_of(s), port);
}

void drop_rest(const LineId &line) {
    for (Slot &s : g_table->slots) {
        const uint32_t generation = generation_of(s);
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != kFree && same_line(s.line, line) &&
            claim_found(s, generation, -1, nullptr) == Claimed::Ours) {
            settle(s, 0);
            return;
        }
    }
}

void rest_goes_through(int number, const LineId &line) {
    const Found found = held_for(number, line);
    if (found.slot != nullptr && claim_found(*found.slot, found.generation, number, &line) == Claimed::Ours) {
        found.slot->number = number;
        found.slot->owner = getpid();
        settle(*found.slot, found.slot->len);
    }
}

} // namespace qel
