// SPDX-License-Identifier: MIT
// libqel_driver: serial-line driver for the QEL race car controller.
//
// Two jobs: start the port (open, non-blocking, raw 8N1 at a rate from a
// fixed table) and send 8-byte command frames, tracing each on stdout.
// Runtime needs are libc only, at symbol versions no newer than glibc 2.17:
// no exceptions, RTTI, iostreams or heap.
//
// The parts, each of which also compiles on its own:
//   line.cpp           which line a descriptor reaches; line time; the clock
//   line_settings.cpp  set_opt: raw 8N1 at a rate from the table
//   port.cpp           the exported data, the start-up, releasing a port
//   frame.cpp          send_cmd, check_uint, print_send_buff
//   held_rests.cpp     torn frames' rests: table, wait, fork and exit rules

// Built with the C library's default time and file offset ABI, whatever a
// build asks for (Debian 13 builds armhf with -D_TIME_BITS=64
// -D_FILE_OFFSET_BITS=64): nothing in the interface carries a time_t or an
// off_t, the clock used is the monotonic one, and the 64-bit-time names of
// clock_gettime, clock_nanosleep and fcntl are glibc 2.34's, past the floor.
// The line's identity comes from statx, the same record either way.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include "line.cpp" // NOLINT(bugprone-suspicious-include): one translation unit
#include "line_settings.cpp" // NOLINT(bugprone-suspicious-include): one translation unit
#include "port.cpp" // NOLINT(bugprone-suspicious-include): one translation unit
#include "held_rests.cpp" // NOLINT(bugprone-suspicious-include): one translation unit
#include "frame.cpp" // NOLINT(bugprone-suspicious-include): one translation unit
