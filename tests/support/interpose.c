/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Stands between the code under test and the C library: a test fills in this record, runs its
   code, then reads back what was counted. The definitions below note a call here, apply the fault,
   hook or virtual time set for it, and otherwise pass it to the real function found with dlsym.
   Some call one another on purpose: sleeps read the time through this clock_gettime, and event
   lines leave through this syscall. A test has to call qel_interpose_reset before it sets its
   faults, since that wipes them along with the counters. */
struct qel_interpose qel_ip = {.write_fd = -2, .event_fd = -1};

void qel_interpose_reset(void) {
    memset(&qel_ip, 0, sizeof qel_ip);
    qel_ip.write_fd = -2; /* matches no descriptor, not even -1 */
    /* A zero here would name standard input. poll_revents of 0 already keeps the poll fault off;
       this also covers a test that sets poll_revents and no descriptor. */
    qel_ip.poll_fd = -2;
    /* Zero would make tell write its lines to descriptor 0; a negative value turns it off. */
    qel_ip.event_fd = -1;
}

/* The cast comes before the multiplication, so the product is made in long long even where time_t
   is 32 bits: 2 s and 5 ns give 2000000005. */
static long long ns_of(const struct timespec *t) { return (long long)t->tv_sec * 1000000000LL + t->tv_nsec; }

/* One line on event_fd, past the write fault (the system call itself). */
static void tell(const char *kind, long long first, long long second) {
    if (qel_ip.event_fd < 0) return;
    char line[96];
    const int n = snprintf(line, sizeof line, "%s %lld %lld\n", kind, first, second);
    /* Going through write() would count the line in all_write_calls and, with write_any_fd set,
       could tear or refuse it. The whole line goes out in one call, so on a pipe it is not mixed
       with a line from another process. */
    if (n > 0) (void)syscall(SYS_write, qel_ip.event_fd, line, (size_t)n);
}

static long long monotonic_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now); /* virtual when the test says so */
    return ns_of(&now);
}

/* RTLD_NEXT starts the search after the object this code is in, so it finds the C library's
   function; an ordinary lookup by name would find the definition here and recurse. */
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* The C library's own name for a call that takes a time: another one under
   64-bit time on a 32-bit ABI. */
#ifdef __USE_TIME_BITS64
#define QEL_TIME_NAME(plain, time64) time64
#else
#define QEL_TIME_NAME(plain, time64) plain
#endif

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
typedef int (*fcntl_fn)(int, int, ...);
typedef int (*tcsetattr_fn)(int, int, const struct termios *);
typedef int (*tcgetattr_fn)(int, struct termios *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);

/* Counts each write, then lets those to other descriptors straight through. With write_any_fd set,
   descriptors 0 to 2 are still left alone, so the test's own output gets out, unless write_fd
   names one of them. */
ssize_t write(int fildes, const void *buf, size_t n) {
    static write_fn real;
    if (!real) real = REAL("write", write_fn);
    qel_ip.all_write_calls++;
    if (fildes != qel_ip.write_fd && !(qel_ip.write_any_fd && fildes > 2)) return real(fildes, buf, n);

    /* Numbers only the writes open to faults, from 0, and counts refused ones too: after one
       EAGAIN the retry is call 1. */
    int call = qel_ip.write_calls++;
    switch (qel_ip.write_fault) {
    case QEL_WRITE_PASS:
        break;
    case QEL_WRITE_TEAR:
        /* The smaller of the two counts is used, so the real write does not read past the buffer:
           tear_at 3 with n 10 sends 3 bytes, tear_at 20 sends 10. */
        if (call == 0) return real(fildes, buf, qel_ip.tear_at < n ? qel_ip.tear_at : n);
        break;
    case QEL_WRITE_TEAR_STALL:
        /* No real write is made: the caller is told the bytes went, but none reach the line. */
        if (call == 0) return (ssize_t)(qel_ip.tear_at < n ? qel_ip.tear_at : n);
        errno = EAGAIN;
        return -1;
    case QEL_WRITE_TEAR_HOLD:
        if (call == 0) return real(fildes, buf, qel_ip.tear_at < n ? qel_ip.tear_at : n);
        /* Read afresh on each call, so a test can clear refusing midway and let the remaining
           bytes through. */
        if (qel_ip.refusing) { errno = EAGAIN; return -1; }
        break;
    case QEL_WRITE_EAGAIN_ONCE:
        if (call == 0) { errno = EAGAIN; return -1; }
        break;
    case QEL_WRITE_EINTR_ONCE:
        if (call == 0) { errno = EINTR; return -1; }
        break;
    case QEL_WRITE_LIMIT: {
        /* write_limit must be set before this fault is chosen, as it is called without a check for
           null. */
        long limit = qel_ip.write_limit((int)fildes, call, n);
        /* The negative answers have to be sorted out before the cast below, where -1 as a size_t
           would be larger than any n and let the whole write through. */
        if (limit == QEL_REFUSE) { errno = EAGAIN; return -1; }
        if (limit == QEL_FAIL) { errno = EIO; return -1; }
        if (limit == QEL_INTERRUPT) { errno = EINTR; return -1; }
        ssize_t taken = real(fildes, buf, (size_t)limit < n ? (size_t)limit : n);
        /* Only a call that reached the real write gets here; a refused one has returned above. The
           handler runs with the bytes already handed over and before the caller learns how many,
           so a limit of 4 on 10 bytes raises the signal after the 4. */
        if (qel_ip.write_raise != 0 && call == qel_ip.write_raise_call) raise(qel_ip.write_raise);
        return taken;
    }
    }
    return real(fildes, buf, n);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    static poll_fn real;
    if (!real) real = REAL("poll", poll_fn);
    qel_ip.poll_calls++;
    /* Timeouts of 0 and of -1 (wait without end) stay out of the sum, which would otherwise shrink
       by 1 for each endless wait. */
    if (timeout > 0) qel_ip.poll_timeout_total_ms += timeout;
    /* Told before any waiting, so the time is that at which the call began. */
    tell("poll", timeout, monotonic_now_ns());
    /* Only a poll of this one descriptor alone is answered here. It returns without waiting,
       though its timeout is already in the total: a 50 ms poll adds 50 and takes no time. */
    if (qel_ip.poll_revents != 0 && nfds == 1 && fds[0].fd == qel_ip.poll_fd) {
        fds[0].revents = qel_ip.poll_revents;
        return 1;
    }
    return real(fds, nfds, timeout);
}

/* Shared by the fcntl names below, so they feed the same counters and the same fault. The real
   function is looked up on each call, not kept in a static, because the name differs between
   callers. */
static int forward_fcntl(const char *name, int fildes, int cmd, va_list ap) {
    /* Every command the library and libc use here takes an int or a pointer;
       both travel in one argument register on the targets we build for. */
    void *arg = va_arg(ap, void *);
    if (cmd == F_SETFL) {
        qel_ip.setfl_calls++;
        qel_ip.setfl_last_flags = (int)(long)arg;
        /* The request is counted and its flags kept even when it is refused; the descriptor's own
           flags then stay as they were. */
        if (qel_ip.setfl_errno) { errno = qel_ip.setfl_errno; return -1; }
    }
    fcntl_fn real = REAL(name, fcntl_fn);
    return real(fildes, cmd, arg);
}

#ifdef __USE_TIME_BITS64
/* With 64-bit time on a 32-bit ABI, glibc's headers name fcntl and fcntl64
   both __fcntl_time64: that one symbol is the call to stand in for. */
int fcntl(int fildes, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    int r = forward_fcntl("__fcntl_time64", fildes, cmd, ap);
    va_end(ap);
    return r;
}
#else
int fcntl(int fildes, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    int r = forward_fcntl("fcntl", fildes, cmd, ap);
    va_end(ap);
    return r;
}

/* A caller may be bound to either name, depending on how it was built, so both are defined. */
int fcntl64(int fildes, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    int r = forward_fcntl("fcntl64", fildes, cmd, ap);
    va_end(ap);
    return r;
}
#endif

/* Notes the action and the settings first, so a test can see what was asked for even when the call
   then fails. tcsetattr_errno wins over tcsetattr_keep_rate when both are set. */
int tcsetattr(int fildes, int action, const struct termios *tio) {
    static tcsetattr_fn real;
    if (!real) real = REAL("tcsetattr", tcsetattr_fn);
    qel_ip.tcsetattr_calls++;
    qel_ip.tcsetattr_last_action = action;
    qel_ip.tcsetattr_last = *tio;
    if (qel_ip.tcsetattr_errno) { errno = qel_ip.tcsetattr_errno; return -1; }
    if (qel_ip.tcsetattr_keep_rate) {
        /* The rate is changed in a copy: the caller's record is const, and tcsetattr_last must go
           on showing the rate asked for. */
        struct termios kept = *tio;
        cfsetispeed(&kept, qel_ip.tcsetattr_keep_rate);
        cfsetospeed(&kept, qel_ip.tcsetattr_keep_rate);
        return real(fildes, action, &kept);
    }
    return real(fildes, action, tio);
}

int tcgetattr(int fildes, struct termios *tio) {
    static tcgetattr_fn real;
    if (!real) real = REAL("tcgetattr", tcgetattr_fn);
    const int r = real(fildes, tio);
    /* After a failure the record may not have been filled in, so it is left alone. */
    if (r == 0 && qel_ip.input_rate_kept) {
        /* The output rate is saved and put back because cfsetispeed can also change the bits that
           hold it. */
        const speed_t out = cfgetospeed(tio);
        cfsetispeed(tio, qel_ip.input_rate);
        cfsetospeed(tio, out);
    }
    return r;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

int clock_gettime(clockid_t clock, struct timespec *now) {
    static clock_gettime_fn real;
    if (!real) real = REAL(QEL_TIME_NAME("clock_gettime", "__clock_gettime64"), clock_gettime_fn);
    /* Only CLOCK_MONOTONIC is virtual; other clocks go on telling real time. A virtual_now_ns of
       1500000000 is split into 1 s and 500000000 ns. */
    if (qel_ip.virtual_clock && clock == CLOCK_MONOTONIC) {
        now->tv_sec = (time_t)(qel_ip.virtual_now_ns / 1000000000LL);
        now->tv_nsec = (long)(qel_ip.virtual_now_ns % 1000000000LL);
        return 0;
    }
    return real(clock, now);
}

/* Works out how long the call would wait from now, notes that, then either moves the virtual clock
   on or sleeps for real. */
int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain) {
    static clock_nanosleep_fn real;
    if (!real) real = REAL(QEL_TIME_NAME("clock_nanosleep", "__clock_nanosleep_time64"), clock_nanosleep_fn);
    long long asked = ns_of(request);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        /* This is the definition above, so under virtual time a deadline is measured against the
           virtual clock: until 5 s at 3 s gives 2 s. A deadline already past counts as 0, not as a
           negative sleep. */
        clock_gettime(clock, &now);
        asked -= ns_of(&now);
        if (asked < 0) asked = 0;
    }
    tell("sleep", asked, (flags & TIMER_ABSTIME) ? ns_of(request) : monotonic_now_ns() + asked);
    if (qel_ip.sleep_calls == 0) {
        qel_ip.sleep_first_ns = asked;
        /* The handler has finished before the sleep starts, so this signal does not cut the sleep
           short; it shows whether the caller notices a signal that came just too early. */
        if (qel_ip.sleep_raise != 0) raise(qel_ip.sleep_raise);
    }
    qel_ip.sleep_calls++;
    qel_ip.sleep_total_ns += asked;
    /* Runs after the counters are updated, so the hook sees this sleep already included. */
    if (qel_ip.sleep_hook) qel_ip.sleep_hook();
    if (qel_ip.virtual_clock && clock == CLOCK_MONOTONIC) {
        /* A sleep of 2 s begun at 3 s with an overshoot of 1 ms leaves the clock at 5.001 s. A
           deadline already past adds only the overshoot. */
        qel_ip.virtual_now_ns += asked + qel_ip.sleep_overshoot_ns;
        return 0;
    }
    /* The original request and flags go on, not the computed length, so an absolute deadline stays
       exact whatever time the hook took. */
    return real(clock, flags, request, remain);
}

typedef int (*open_fn)(const char *, int, ...);

static int forward_open(const char *name, const char *path, int flags, mode_t mode) {
    open_fn real = REAL(name, open_fn);
    const int result = real(path, flags, mode);
    if (qel_ip.record_opens) {
        /* Calls past the kept number are still counted, so open_calls can exceed the entries
           filled: after 20 opens it is 20, with the first 16 stored. A failed open is stored too,
           with result -1. */
        if (qel_ip.open_calls < QEL_OPENS_KEPT) {
            const int i = qel_ip.open_calls;
            qel_ip.opens[i].flags = flags;
            qel_ip.opens[i].result = result;
            /* A path longer than the field is cut to 127 characters and still ends in a null. */
            snprintf(qel_ip.opens[i].path, sizeof qel_ip.opens[i].path, "%s", path);
        }
        qel_ip.open_calls++;
    }
    return result;
}

/* A mode travels only with O_CREAT or O_TMPFILE; it is read only then. */
#define QEL_OPEN_MODE(flags, mode)                                                                                     \
    do {                                                                                                               \
        if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                                       \
            va_list ap;                                                                                                \
            va_start(ap, flags);                                                                                       \
            mode = (mode_t)va_arg(ap, int);                                                                            \
            va_end(ap);                                                                                                \
        }                                                                                                              \
    } while (0)

#ifndef __USE_FILE_OFFSET64
int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    /* The macro tests __O_TMPFILE because O_TMPFILE also contains the O_DIRECTORY bit: testing
       that would make a plain directory open read a mode its caller did not pass. */
    QEL_OPEN_MODE(flags, mode);
    return forward_open("open", path, flags, mode);
}
#endif

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    QEL_OPEN_MODE(flags, mode);
    return forward_open("open64", path, flags, mode);
}

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

/* The shared anonymous page the test asked to refuse, once. */
static int refused_shared_anonymous(int flags) {
    /* Both bits must be present. Private anonymous mappings, which the allocator and thread stacks
       use, have to pass, or the refusal would strike the wrong call. */
    if (!qel_ip.fail_shared_anonymous || (flags & (MAP_SHARED | MAP_ANONYMOUS)) != (MAP_SHARED | MAP_ANONYMOUS)) return 0;
    /* Cleared before returning, so the next such mapping succeeds, under whichever mmap name it
       comes. */
    qel_ip.fail_shared_anonymous = 0;
    qel_ip.failed_maps++;
    errno = ENOMEM;
    return 1;
}

static void *forward_mmap(const char *name, void *at, size_t n, int prot, int flags, int fildes, off_t offset) {
    if (refused_shared_anonymous(flags)) return MAP_FAILED;
    mmap_fn real = REAL(name, mmap_fn);
    return real(at, n, prot, flags, fildes, offset);
}

#ifndef __USE_FILE_OFFSET64
void *mmap(void *at, size_t n, int prot, int flags, int fildes, off_t offset) {
    return forward_mmap("mmap", at, n, prot, flags, fildes, offset);
}
#else
void *mmap64(void *at, size_t n, int prot, int flags, int fildes, off_t offset) {
    return forward_mmap("mmap64", at, n, prot, flags, fildes, offset);
}

/* Built with 64-bit offsets, the headers point open and mmap at their
   64-bit names. The library is built without them (it takes no off_t and
   no time_t from its callers) and calls the plain names: those are stood
   in for too, under their own symbols. */
int qel_plain_open(const char *path, int flags, ...) __asm__("open");
int qel_plain_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    QEL_OPEN_MODE(flags, mode);
    return forward_open("open", path, flags, mode);
}

/* The offset is a long here, as the plain mmap takes it; off_t is 64 bits in this build and would
   not fit that call on a 32-bit ABI. */
typedef void *(*plain_mmap_fn)(void *, size_t, int, int, int, long);
void *qel_plain_mmap(void *at, size_t n, int prot, int flags, int fildes, long offset) __asm__("mmap");
void *qel_plain_mmap(void *at, size_t n, int prot, int flags, int fildes, long offset) {
    if (refused_shared_anonymous(flags)) return MAP_FAILED;
    plain_mmap_fn real = REAL("mmap", plain_mmap_fn);
    return real(at, n, prot, flags, fildes, offset);
}
#endif

typedef int (*munmap_fn)(void *, size_t);

int munmap(void *at, size_t n) {
    munmap_fn real = REAL("munmap", munmap_fn);
    void (*hook)(void) = qel_ip.munmap_hook;
    /* Cleared before the hook runs, so a munmap made by the hook itself does not call it again. */
    qel_ip.munmap_hook = NULL;
    const int result = real(at, n);
    /* The hook may make calls that change errno; the caller must see the value munmap left. */
    const int err = errno;
    if (hook) hook();
    errno = err;
    return result;
}

typedef pid_t (*getpid_fn)(void);

/* The hook is taken and cleared first, so a getpid inside it does not repeat it. It runs once the
   pid is known but before the caller gets it. */
pid_t getpid(void) {
    static getpid_fn real;
    if (!real) real = REAL("getpid", getpid_fn);
    void (*hook)(void) = qel_ip.getpid_hook;
    qel_ip.getpid_hook = NULL;
    const pid_t pid = real();
    if (hook) hook();
    return pid;
}

typedef long (*syscall_fn)(long, ...);

/* The library makes statx and kcmp through syscall(); every argument is a
   register-sized value, so six of them carry any call. */
long syscall(long number, ...) {
    static syscall_fn real;
    if (!real) real = REAL("syscall", syscall_fn);
    va_list ap;
    va_start(ap, number);
    long a[6];
    /* Six are read however many were passed; the kernel looks only at those the numbered call
       takes. */
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_statx
    if (number == SYS_statx) {
        /* Counted before the refusal, so a test can tell a call that failed from one not made. */
        qel_ip.statx_calls++;
        if (qel_ip.statx_errno) {
            errno = qel_ip.statx_errno;
            return -1;
        }
    }
#endif
#ifdef SYS_kcmp
    if (number == SYS_kcmp) {
        qel_ip.kcmp_calls++;
        if (qel_ip.kcmp_errno) {
            errno = qel_ip.kcmp_errno;
            return -1;
        }
    }
#endif
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

#ifdef __USE_TIME_BITS64
/* The tests are built with 64-bit time, and the names above are glibc's
   64-bit-time ones (__clock_gettime64, __clock_nanosleep_time64), while the
   library keeps the default time ABI and calls the plain ones: those stand
   in here too, through the same code. */
struct qel_timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};

int qel_clock_gettime32(clockid_t clock, struct qel_timespec32 *now) __asm__("clock_gettime");
int qel_clock_gettime32(clockid_t clock, struct qel_timespec32 *now) {
    struct timespec t;
    /* This is the 64-bit definition above, so virtual time reaches callers of the plain name as
       well. */
    const int r = clock_gettime(clock, &t);
    now->tv_sec = (int32_t)t.tv_sec;
    now->tv_nsec = (int32_t)t.tv_nsec;
    return r;
}

int qel_clock_nanosleep32(clockid_t clock, int flags, const struct qel_timespec32 *request,
                          struct qel_timespec32 *remain) __asm__("clock_nanosleep");
int qel_clock_nanosleep32(clockid_t clock, int flags, const struct qel_timespec32 *request,
                          struct qel_timespec32 *remain) {
    const struct timespec asked = {request->tv_sec, request->tv_nsec};
    /* Starts at zero, so a sleep that runs its full length, or a virtual one, reports nothing left
       to a caller that passed remain. */
    struct timespec left = {0, 0};
    const int r = clock_nanosleep(clock, flags, &asked, &left);
    if (remain) {
        remain->tv_sec = (int32_t)left.tv_sec;
        remain->tv_nsec = (int32_t)left.tv_nsec;
    }
    return r;
}

int qel_fcntl_plain(int fildes, int cmd, ...) __asm__("fcntl");
int qel_fcntl_plain(int fildes, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    int r = forward_fcntl("fcntl", fildes, cmd, ap);
    va_end(ap);
    return r;
}
#endif
