// SPDX-License-Identifier: MIT
// Torn frames' rests, held per line until they can go. Internal to the
// library.
//
// A UART's output buffer is not a multiple of 8 bytes, so when the
// application sends faster than the line carries, the frame at the buffer's
// edge is taken only in part. Half a frame on the line followed by the next
// frame reads as a command nobody sent, so the rest must follow before
// anything else goes on that line: it is retried within a short wait, and
// what still does not go is held for the line (not for a descriptor number,
// which a re-open or the application may change) and goes first in the next
// frame for that line, or at exit.
//
// The table lives in memory shared with forked children, so a rest goes
// exactly once whichever of the processes writes to its line next or
// exits first; a slot being written is claimed, so no two of them send it.
#ifndef QEL_SRC_HELD_RESTS_H
#define QEL_SRC_HELD_RESTS_H

#include "line.h"
#include "qel_racecar_driver.h"

#include <cstdint>

#include <sys/types.h>
#include <unistd.h>

namespace qel {

// How many lines have a rest held, in the table. Never null: the table is
// shared, or this process's own if no shared page could be mapped.
extern uint32_t *g_rests_held;

// True while some line has a rest held: a frame then takes the slow path.
inline bool rests_held() { return __atomic_load_n(g_rests_held, __ATOMIC_RELAXED) != 0; }

// A frame whose line may have a rest held: the rest goes first, in the same
// write as the frame; if not all of it goes, the frame is dropped whole.
__attribute__((cold)) void write_after_rest(int port, send_buff frame);

// What goes out after a first write that took sent bytes of the frame:
// nothing if it took none (the frame is dropped whole), the rest otherwise.
__attribute__((cold)) void after_short_write(int port, send_buff frame, ssize_t sent);

// One write of the whole frame, with no rest before it; a write that takes
// only part of it goes on in after_short_write.
inline void write_whole(int port, const send_buff &frame) {
    const ssize_t n = write(port, frame.bytes, sizeof frame.bytes);
    if (__builtin_expect(static_cast<long>(n != static_cast<ssize_t>(sizeof frame.bytes)), 0) != 0) {
        after_short_write(port, frame, n);
    }
}

// A line that hung up takes its held rest with it.
void drop_rest(const LineId &line);

// A start-up reached line (as identified just now) through number: a rest
// held for it goes through number from now on.
void rest_goes_through(int number, const LineId &line);

} // namespace qel

#endif
