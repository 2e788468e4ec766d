// Faults the kernel won't produce on demand, injected by interposing libc
// calls in the test binary. The library is linked unchanged: its calls to
// write, poll, fcntl, tcsetattr and clock_nanosleep resolve to the definitions here first.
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
};

struct qel_interpose {
    /* write(): faults apply only to write_fd; calls to it are counted. */
    int write_fd;
    enum qel_write_fault write_fault;
    size_t tear_at;
    int refusing;
    int write_calls;

    /* poll(): calls and the sum of their timeouts, for any descriptor. */
    int poll_calls;
    long poll_timeout_total_ms;

    /* fcntl(F_SETFL): fail with this errno when non-zero; the last flags asked for. */
    int setfl_errno;
    int setfl_calls;
    int setfl_last_flags;

    /* clock_nanosleep(): calls, and the time they were asked to sleep in all. */
    int sleep_calls;
    long long sleep_total_ns;

    /* tcsetattr(): fail with this errno when non-zero; what was asked for.
       With keep_rate non-zero, the line keeps that rate instead of the one
       asked for, and the call still succeeds, as a driver that cannot make
       a rate does. */
    int tcsetattr_errno;
    speed_t tcsetattr_keep_rate;
    int tcsetattr_calls;
    int tcsetattr_last_action;
    struct termios tcsetattr_last;
};

extern struct qel_interpose qel_ip;

/* Back to pass-through for everything, counters cleared. */
void qel_interpose_reset(void);

#ifdef __cplusplus
}
#endif

#endif
