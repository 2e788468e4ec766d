// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into a test process that is not built by us, such
// as the Python interpreter: every tcsetattr keeps the line at 9600 whatever
// rate is asked for, and still succeeds, as a driver that cannot make a rate
// does. No kernel driver at hand refuses a rate on demand.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <termios.h>

int tcsetattr(int fd, int action, const struct termios *settings) {
    typedef int (*tcsetattr_fn)(int, int, const struct termios *);
    static tcsetattr_fn real;
    if (real == NULL) {
        *(void **)&real = dlsym(RTLD_NEXT, "tcsetattr"); /* POSIX: a function pointer from dlsym */
        if (real == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    struct termios kept = *settings;
    cfsetispeed(&kept, B9600);
    cfsetospeed(&kept, B9600);
    return real(fd, action, &kept);
}
