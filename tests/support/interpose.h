/* SPDX-License-Identifier: MIT */
// Faults the kernel won't produce on demand, injected by interposing libc
// calls in the test binary. The library is linked unchanged: its calls to
// open, mmap, write, poll, fcntl, tcsetattr, tcgetattr, clock_gettime, clock_nanosleep,
// syscall and getpid resolve to the definitions here first.
#ifndef QEL_TESTS_INTERPOSE_H
#define QEL_TESTS_INTERPOSE_H

#include <stddef.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

enum qel_write_fault {
    QEL_WRITE_PASS = 0,     /* every write goes through */
    QEL_WRITE_TEAR,         /* first write passes only tear_at bytes, the rest pass */
    QEL_WRITE_TEAR_STALL,   /* first write claims tear_at bytes unwritten, then EAGAIN forever */
    QEL_WRITE_TEAR_HOLD,    /* first write passes tear_at bytes, then EAGAIN while `refusing` */
    QEL_WRITE_EAGAIN_ONCE,  /* first write fails with EAGAIN, the rest pass */
    QEL_WRITE_EINTR_ONCE,   /* first write fails with EINTR, the rest pass */
    QEL_WRITE_LIMIT,        /* each write takes at most what write_limit says: see below */
};

/* For QEL_WRITE_LIMIT: how many of n bytes the write numbered call may take,
   or QEL_REFUSE (EAGAIN), QEL_FAIL (EIO) or QEL_INTERRUPT (EINTR). */
#define QEL_REFUSE (-1L)
#define QEL_FAIL (-2L)
#define QEL_INTERRUPT (-3L)
typedef long (*qel_write_limit_fn)(int fildes, int call, size_t n);

struct qel_interpose {
    /* write(): faults apply only to write_fd; calls to it are counted. */
    int write_fd;
    enum qel_write_fault write_fault;
    size_t tear_at;
    int refusing;
    int write_calls;
    qel_write_limit_fn write_limit;
    int write_any_fd;   /* faults apply to every descriptor above 2, not only write_fd */
    /* When non-zero, this signal is raised right after the write numbered
       write_raise_call went to the line, as if it arrived as the call returned. */
    int write_raise;
    int write_raise_call;
    int all_write_calls; /* writes to any descriptor */

    /* poll(): calls and the sum of their timeouts, for any descriptor; for
       poll_fd, poll_revents (when non-zero) is reported at once instead. */
    int poll_calls;
    long poll_timeout_total_ms;
    int poll_fd;
    short poll_revents;

    /* fcntl(F_SETFL): fail with this errno when non-zero; the last flags asked for. */
    int setfl_errno;
    int setfl_calls;
    int setfl_last_flags;

    /* clock_nanosleep(): calls, the time they were asked to sleep in all,
       and the first one's. */
    int sleep_calls;
    long long sleep_total_ns;
    long long sleep_first_ns;
    /* When non-zero, the first clock_nanosleep raises this signal before it
       sleeps, as a timer that fires while the library waits would. */
    int sleep_raise;

    /* With virtual_clock set, CLOCK_MONOTONIC is virtual_now_ns: a sleep
       moves it to its end at once (plus sleep_overshoot_ns, as when the
       process is held up), and nothing sleeps for real. */
    int virtual_clock;
    long long virtual_now_ns;
    long long sleep_overshoot_ns;

    /* tcsetattr(): fail with this errno when non-zero; what was asked for.
       With keep_rate non-zero, the line keeps that rate instead of the one
       asked for, and the call still succeeds, as a driver that cannot make
       a rate does. */
    int tcsetattr_errno;
    speed_t tcsetattr_keep_rate;
    int tcsetattr_calls;
    int tcsetattr_last_action;
    struct termios tcsetattr_last;

    /* tcgetattr(): with input_rate_kept non-zero, the record read back
       reports input_rate as the input rate and the output rate as it is,
       as a driver that makes only the output rate does. */
    int input_rate_kept;
    speed_t input_rate;

    /* With event_fd open (it is -1 otherwise), each poll and clock_nanosleep
       call is also told there as it happens, one line each:
       "poll TIMEOUT_MS NOW_NS" or "sleep ASKED_NS UNTIL_NS", times on
       CLOCK_MONOTONIC as the caller sees it. A child's calls, made as late
       as in its exit, can so be followed from its parent through a pipe. */
    int event_fd;

    /* Called by each clock_nanosleep before it sleeps, when set: a case can
       so let another process act while the library waits. */
    void (*sleep_hook)(void);

    /* syscall(): with statx_errno or kcmp_errno non-zero, that call fails
       with it, as on a kernel that lacks it or a filter that forbids it. */
    int statx_errno;
    int kcmp_errno;
    int statx_calls;
    int kcmp_calls;

    /* Called once, by the next getpid after it is set, and then cleared:
       the library asks for its pid as it claims a slot, so a case can let
       another process act between a slot found and its claim. */
    void (*getpid_hook)(void);

    /* open(): with record_opens set, each call's path, flags and result, up
       to the first QEL_OPENS_KEPT of them; open_calls counts them all. */
    int record_opens;
    int open_calls;
    struct {
        int flags;
        int result;
        char path[128];
    } opens[16];
    int fail_shared_anonymous;
    int failed_maps;

    /* Called once, by the next munmap after it is set, once the pages are
       gone, and then cleared: a frame another thread sends just as the
       library lets its shared page go can so be sent at that very point. */
    void (*munmap_hook)(void);
};
#define QEL_OPENS_KEPT 16
/* mmap(): with fail_shared_anonymous set, the next MAP_SHARED|MAP_ANONYMOUS
   mapping fails with ENOMEM (and the setting is cleared), as when the
   process is at its limit of mappings. */

extern struct qel_interpose qel_ip;

/* Back to pass-through for everything, counters cleared. */
void qel_interpose_reset(void);

#ifdef __cplusplus
}
#endif

#endif
