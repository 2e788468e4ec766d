// SPDX-License-Identifier: MIT
// Included by every file that calls fcntl.
//
// On 32-bit ARM, glibc 2.28 made a new default fcntl for 64-bit file locks,
// which the library never takes. The first one serves every command used
// here, and loads on the oldest boards.
#ifndef QEL_SRC_OLD_FCNTL_H
#define QEL_SRC_OLD_FCNTL_H

#if defined(__arm__) && defined(__GLIBC__)
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
#endif

#endif
