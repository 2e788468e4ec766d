// SPDX-License-Identifier: MIT
// qel_test_tty_flow DEVICE off|on: stops or restarts the output of the
// terminal DEVICE (tcflow TCOOFF / TCOON), as a receiver's XOFF or a wedged
// adapter does: whoever writes to it finds no room until it is restarted.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[2], "off") != 0 && std::strcmp(argv[2], "on") != 0)) {
        std::fprintf(stderr, "usage: qel_test_tty_flow DEVICE off|on\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || tcflow(fd, std::strcmp(argv[2], "off") == 0 ? TCOOFF : TCOON) != 0) {
        std::fprintf(stderr, "qel_test_tty_flow: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
