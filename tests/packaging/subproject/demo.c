/* SPDX-License-Identifier: MIT */
/* The parent's own program: it links the library from the subproject. */
#include <qel_racecar_driver.h>

#include <stdio.h>

int main(void) {
    unsigned unused_but_harmless; /* a warning, never an error, in the parent */
    if (check_uint(300) != 45) return 1;
    if (qel_racecar_init(115200, "/dev/qel-no-such-port") != -1) return 1;
    printf("parent demo: ok\n");
    return 0;
}
