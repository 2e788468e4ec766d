/* SPDX-License-Identifier: MIT */
/*
 * qel_racecar_driver.h - serial-line driver for the QEL race car controller.
 *
 * Interface summary
 *   qel_racecar_init(speed, dev)  open dev and set it raw 8N1 at speed;
 *                                 0 on success, -1 on failure.
 *   Open_Serial_Dev(dev)          open dev into `fd`; 1 on success, -1 on failure.
 *   set_opt(fd, speed, bits, parity, stop)
 *                                 put a terminal raw at the given line settings;
 *                                 0 on success, -1 on failure.
 *   send_cmd(a, b)                send one 8-byte command frame and trace it;
 *                                 returns the frame's check byte.
 *   check_uint(v)                 one value's share of the check byte.
 *   print_send_buff(frame)        print the hex trace of an 8-byte frame.
 *
 * Every call reports on standard output (terminal-settings failures on
 * standard error). The library keeps one process-wide port in `fd` and has
 * no close call; make all calls from one thread, or serialise them.
 */
#ifndef QEL_RACECAR_DRIVER_H
#define QEL_RACECAR_DRIVER_H

#include <stdint.h>

#if defined(__GNUC__)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One command frame: the bytes in memory order are the bytes on the wire. */
typedef union send_buff {
    uint8_t bytes[8]; /* lead, head, A lo, A hi, B lo, B hi, check, tail */
    uint64_t word;    /* the same 8 bytes as one unit, to pass by value */
} send_buff;

/* Descriptor of the open serial port: 0 at load, -1 after a failed open. */
QEL_API extern int32_t fd;

/* Reserved objects kept for programs that refer to them; always zero. */
QEL_API extern uint64_t ptr;
QEL_API extern uint64_t pl;
QEL_API extern uint64_t ps0;
QEL_API extern uint64_t ps1;

/* Open dev (must not be NULL to succeed) into fd; 1 on success, -1 on failure. */
QEL_API int Open_Serial_Dev(const char *dev);

/* Open dev, make it non-blocking, set raw 8N1 at speed; 0 on success, -1 on failure. */
QEL_API int qel_racecar_init(int speed, const char *dev);

/* Set terminal tty_fd raw at speed, bits (7/8), parity (N/E/O) and stop (1/2); 0 or -1. */
QEL_API int set_opt(int tty_fd, int speed, int bits, char parity, int stop);

/* Send the frame for value_a and value_b to the port, trace it; returns its check byte. */
QEL_API uint8_t send_cmd(uint16_t value_a, uint16_t value_b);

/* Check-byte share of one value: (low byte + high byte) modulo 256. */
QEL_API uint8_t check_uint(uint16_t value);

/* Print the three-line hex trace of frame on standard output; writes nothing to the port. */
QEL_API void print_send_buff(send_buff frame);

#ifdef __cplusplus
}
#endif

#endif /* QEL_RACECAR_DRIVER_H */
