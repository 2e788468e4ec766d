/* SPDX-License-Identifier: MIT */
/* A C99 application built against the installed library through pkg-config. */
#include <qel_racecar_driver.h>

#include <stdio.h>
#include <string.h>

/* Calls the installed library from C with no serial device to open, counts each wrong result in
   failures and returns that count. */
int main(void) {
    send_buff frame;
    int failures = 0;

    if (check_uint(300) != 45) failures++;
    /* This must come before Open_Serial_Dev, as a failed open changes fd from 0 to -1. */
    if (fd != 0 || ptr != 0 || pl != 0 || ps0 != 0 || ps1 != 0) failures++;
    if (Open_Serial_Dev("/dev/qel-no-such-port") != -1 || fd != -1) failures++;
    if (qel_racecar_init(115200, "/dev/qel-no-such-port") != -1) failures++;
    if (set_opt(-1, 115200, 8, 'N', 1) != -1) failures++;

    memset(&frame, 0, sizeof frame);
    frame.bytes[1] = 0xAA;
    frame.bytes[7] = 0x55;
    print_send_buff(frame);
    if (send_cmd(300, 200) != 245) failures++;

    printf("c consumer: %s\n", failures ? "FAILED" : "ok");
    return failures;
}
