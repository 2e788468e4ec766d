/* SPDX-License-Identifier: MIT */
/* A C99 application that drives a serial line through the installed
 * library: a pseudo-terminal stands in for the line. The library opens the
 * slave by its path, sends one frame, and the frame read from the master
 * must be the frame's eight bytes. Prints "pty consumer: ok" on success. */
#define _XOPEN_SOURCE 600
#include <qel_racecar_driver.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what) {
    printf("pty consumer: FAILED: %s\n", what);
    return 1;
}

int main(void) {
    static const unsigned char expected[8] = {0x00, 0xaa, 0x2c, 0x01, 0xc8, 0x00, 0xf5, 0x55};
    unsigned char got[8];
    size_t have = 0;
    const char *slave;
    int master;

    alarm(30); /* a hang ends the run, reported by the signal */
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || (slave = ptsname(master)) == NULL)
        return fail("no pseudo-terminal");
    if (qel_racecar_init(115200, slave) != 0) return fail("qel_racecar_init");
    if (send_cmd(300, 200) != 0xf5) return fail("send_cmd's check byte");

    while (have < sizeof got) {
        struct pollfd p = {master, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 10000) != 1) return fail("no frame on the line");
        n = read(master, got + have, sizeof got - have);
        if (n <= 0) return fail("read from the line");
        have += (size_t)n;
    }
    if (memcmp(got, expected, sizeof got) != 0) return fail("the bytes on the line are not the frame");
    printf("pty consumer: ok\n");
    return 0;
}
