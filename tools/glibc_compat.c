/* Lets the tools run on boards whose glibc is as old as 2.17.
 *
 * Linked against a newer glibc, a program asks for that glibc's newest
 * version of some symbols even when it uses nothing new: the start-up code
 * wants __libc_start_main@GLIBC_2.34, and the statically linked libstdc++
 * and libgcc want pthread_once and __pthread_key_create@GLIBC_2.34,
 * _dl_find_object (2.35), __libc_single_threaded (2.32), getentropy (2.25)
 * and arc4random (2.36). The tools' link wraps those references
 * (-Wl,--wrap=NAME sends them to __wrap_NAME) and this unit answers them
 * with the oldest version of the same call, or with the same behaviour
 * built from older calls. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The first version of the architecture's glibc ABI. */
#if defined(__x86_64__)
#define QEL_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define QEL_GLIBC_BASE "GLIBC_2.17"
#else
#error "no glibc base version known for this architecture"
#endif

#define QEL_BASE_VERSION(local, name) __asm__(".symver " #local ", " #name "@" QEL_GLIBC_BASE)

/* --- start-up ---------------------------------------------------------------- */

typedef int (*qel_main_fn)(int, char **, char **);
typedef void (*qel_init_fn)(int, char **, char **);

int qel_libc_start_main_base(qel_main_fn main_fn, int argc, char **argv, qel_init_fn init,
                             void (*fini)(void), void (*rtld_fini)(void), void *stack_end);
QEL_BASE_VERSION(qel_libc_start_main_base, __libc_start_main);

extern void _init(void);
extern qel_init_fn __init_array_start[] __attribute__((visibility("hidden")));
extern qel_init_fn __init_array_end[] __attribute__((visibility("hidden")));

/* Runs the program's constructors: its DT_INIT, then its init array. The
 * start-up code of glibc before 2.34 passed a function like this one, and
 * glibc before 2.34 runs nothing else. Later ones run the same two
 * themselves when given none, and call the one given instead of them. */
static void qel_run_constructors(int argc, char **argv, char **envp) {
    _init();
    const size_t n = (size_t)(__init_array_end - __init_array_start);
    for (size_t i = 0; i < n; ++i) {
        __init_array_start[i](argc, argv, envp);
    }
}

int __wrap___libc_start_main(qel_main_fn main_fn, int argc, char **argv, qel_init_fn init,
                             void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
    (void)init; /* null from the current start-up code */
    (void)fini; /* unused by every glibc: the loader runs the destructors */
    return qel_libc_start_main_base(main_fn, argc, argv, qel_run_constructors, NULL, rtld_fini,
                                    stack_end);
}

/* --- threads ----------------------------------------------------------------- */

/* Before 2.34 these live in libpthread, which the tools do not load: there
 * the weak references stay null and the process has one thread. */
int qel_pthread_once_base(pthread_once_t *once, void (*fn)(void)) __attribute__((weak));
QEL_BASE_VERSION(qel_pthread_once_base, pthread_once);
int qel_pthread_key_create_base(pthread_key_t *key, void (*destructor)(void *)) __attribute__((weak));
QEL_BASE_VERSION(qel_pthread_key_create_base, __pthread_key_create);

int __wrap_pthread_once(pthread_once_t *once, void (*fn)(void)) {
    if (qel_pthread_once_base != NULL) {
        return qel_pthread_once_base(once, fn);
    }
    static const pthread_once_t fresh = PTHREAD_ONCE_INIT;
    if (memcmp(once, &fresh, sizeof fresh) == 0) {
        memset(once, 0xff, sizeof *once);
        fn();
    }
    return 0;
}

int __wrap___pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    if (qel_pthread_key_create_base != NULL) {
        return qel_pthread_key_create_base(key, destructor);
    }
    return EAGAIN;
}

/* libstdc++ skips atomic reference counts while this says the process has
 * one thread. Always saying it may have more is correct everywhere. */
char __wrap___libc_single_threaded = 0;

/* --- unwinding --------------------------------------------------------------- */

struct qel_find_request {
    uintptr_t pc;
    struct dl_find_object *result;
    int found;
};

static int qel_find_in_object(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    struct qel_find_request *req = data;
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    const void *eh_frame = NULL;
    int contains_pc = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        const uintptr_t lo = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD) {
            const uintptr_t hi = lo + ph->p_memsz;
            if (lo < start) start = lo;
            if (hi > end) end = hi;
            if (req->pc >= lo && req->pc < hi) contains_pc = 1;
        } else if (ph->p_type == PT_GNU_EH_FRAME) {
            eh_frame = (const void *)lo;
        }
    }
    if (!contains_pc) {
        return 0;
    }
    memset(req->result, 0, sizeof *req->result);
    req->result->dlfo_map_start = (void *)start;
    req->result->dlfo_map_end = (void *)end;
    req->result->dlfo_eh_frame = (void *)eh_frame;
    req->found = 1;
    return 1;
}

/* The unwinder's lookup of the object holding an address and its unwind
 * table, answered the way libgcc did before glibc 2.35. */
int __wrap__dl_find_object(void *pc, struct dl_find_object *result) {
    struct qel_find_request req = {(uintptr_t)pc, result, 0};
    dl_iterate_phdr(qel_find_in_object, &req);
    return req.found ? 0 : -1;
}

/* --- randomness (std::random_device) ----------------------------------------- */

static int qel_read_urandom(unsigned char *p, size_t len) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    while (len > 0) {
        const ssize_t n = read(fd, p, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            close(fd);
            errno = EIO;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    close(fd);
    return 0;
}

int __wrap_getentropy(void *buffer, size_t length) {
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    unsigned char *p = buffer;
    while (length > 0) {
        const long n = syscall(SYS_getrandom, p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            /* Kernels before 3.17 have no getrandom. */
            return errno == ENOSYS ? qel_read_urandom(p, length) : -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Like glibc's, it cannot fail: without randomness the process stops. */
uint32_t __wrap_arc4random(void) {
    uint32_t value;
    if (__wrap_getentropy(&value, sizeof value) != 0) {
        abort();
    }
    return value;
}
