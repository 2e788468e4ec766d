// SPDX-License-Identifier: MIT
// Which line a descriptor reaches, the time a line needs, and writing to a
// line against a deadline. Internal to the library.
#ifndef QEL_SRC_LINE_H
#define QEL_SRC_LINE_H

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>

#include <sys/types.h>

namespace qel {

// The identity of the file behind a descriptor, as statx (or fstat) and
// the pty driver tell it.
//
// A device node is known by its device number and by the node itself: its
// file system and its inode. The device number alone is not enough: every
// devpts instance has a pts/0 that is 136:0. A pty master's node is the one
// ptmx for all of them, so a master also carries its pty number.
//
// The node's change time is kept too, as the mark of a node made anew: a
// pty number that comes free is soon given to another pty, whose devpts
// node has the same inode. It counts only where that can happen (a pty's
// node in devpts, and a node looked up by name), never for a descriptor
// still open on the line: udev, chmod and touch change a node's times under
// it, and the line is the same line. Any other file is known by its file
// system and inode alone; its change time moves with every write.
struct LineId {
    bool node; // a character or block device
    bool reused; // a devpts node: its inode is given again with its number
    uint64_t rdev;
    uint64_t device;
    uint64_t inode;
    int64_t changed_s;
    int64_t changed_ns;
    int32_t pty; // a pty master's number, or -1
};

// Fills line for descriptor number; false if number is not open.
bool identify(int number, LineId &line);

// The same node of the same device (or the same file), whatever became of
// the node's times since.
bool same_node(const LineId &a, const LineId &b);

// The same node, and not made anew since: its change time is the same too
// (or it is a file).
bool same_line(const LineId &a, const LineId &b);

// The same line for a descriptor open now with identity now, against a line
// that descriptor tore in process tore_pid: the same node, whatever its
// times, unless its inode may have gone to another pty since. There the
// times must match, or tore (in tore_pid's numbering) must be the same open
// file as number, by kcmp; where the kernel refuses kcmp, and tore is this
// process's own, tore must show the very inode number shows, times and all.
bool same_open_line(int number, const LineId &now, const LineId &line, int tore, pid_t tore_pid);

// The same device, reached through any node of it: what a re-open of the
// port may release the old descriptor for. A pty has no other node, so
// there it is the same line.
bool same_device(const LineId &a, const LineId &b);

// True while number is open and reaches line (same_open_line, with tore the
// descriptor the line's rest was last meant for, in tore_pid).
bool reaches(int number, const LineId &line, int tore, pid_t tore_pid);

// True while number is open on line's node, even if the line has hung up
// since.
bool still_names(int number, const LineId &line);

// A line whose far end has gone (an unplugged adapter, a pty whose master
// was closed) reports POLLHUP or POLLERR whatever events are asked for.
bool hung_up(int number);

// Monotonic time in nanoseconds, and a sleep to an absolute time of it
// that a signal does not cut short.
int64_t now_ns();
void sleep_until_ns(int64_t when);

// The port's output rate in bits per second (9600 if unreadable).
int64_t output_bits_per_second(int port);

// The time the line needs to carry len bytes, and never less than a
// FIFO's turn.
int64_t line_time_ns(std::size_t len, int64_t bits_per_second);

bool is_nonblocking(int port);

// A write refused only for now: the line may take it later.
inline bool refused_for_now(int err) { return err == EAGAIN || err == EINTR; }

// Each call's console lines are out before it returns, whatever stdout is:
// the trace is the record of what the car was told. A console that fails
// leaves its errno, as any stdio call does; a call that fails sets errno
// to its own cause after its lines.
inline void flush_console() { (void)std::fflush(stdout); }

} // namespace qel

#endif
