/* SPDX-License-Identifier: MIT */
/* Included ahead of every source of the tools on 32-bit ARM (see
 * tools/CMakeLists.txt). There glibc 2.28 made a new default fcntl for
 * 64-bit file locks, which the tools never take; the first one serves every
 * command they use, and loads on the oldest boards, as in the library. */
#if defined(__arm__) && defined(__linux__)
#include <features.h>
#if defined(__GLIBC__)
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
#endif
#endif
