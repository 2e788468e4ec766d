// SPDX-License-Identifier: MIT
// The port the library opened. Internal to the library.
#ifndef QEL_SRC_PORT_H
#define QEL_SRC_PORT_H

#include <climits>

namespace qel {

// What fd holds while the library has left no port there: 0 from load, -1
// after a failed open. send_cmd writes nothing while fd still holds it. Once
// a port is open no descriptor can match, so whatever the application
// stores in fd is written to.
constexpr int kPortOpen = INT_MIN;
extern int g_portless_fd;

// The descriptor the last start-up opened while the library still counts
// it as its own, or -1.
int own_port();

} // namespace qel

#endif
