// SPDX-License-Identifier: MIT
// A C++ application built against the installed library through find_package.
#include <qel_racecar_driver.h>

#include <cstdio>

int main() {
    int failures = 0;
    failures += check_uint(0xFFFF) != 254;
    failures += Open_Serial_Dev("") != -1;
    failures += fd != -1;
    failures += send_cmd(65535, 65535) != 252;
    std::printf("c++ consumer: %s\n", failures ? "FAILED" : "ok");
    return failures;
}
