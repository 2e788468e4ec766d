/* SPDX-License-Identifier: MIT */
// Pseudo-terminals of a devpts instance of the test's own, as a container
// has: numbered from 0, and used by nobody else, so a test can make a
// number come free and be given again. Only in a process that has entered
// mounts of its own (enter_own_mounts), which a test does in a child.
#ifndef QEL_TESTS_DEVPTS_H
#define QEL_TESTS_DEVPTS_H

#include <cstddef>
#include <string>

namespace qel_test {

// Unshares the mount namespace (inside a new user namespace when not
// root), so that mounts made now are this process's alone. False, with
// the reason in why, where the system allows neither.
bool enter_own_mounts(std::string &why);

struct Pty {
    int master = -1; // non-blocking
    int number = -1;
    std::string slave; // the slave's path
};

class DevptsInstance {
public:
    // Mounted where its ptys' paths are at least min_path characters long.
    explicit DevptsInstance(std::size_t min_path = 0);
    ~DevptsInstance();
    DevptsInstance(const DevptsInstance &) = delete;
    DevptsInstance &operator=(const DevptsInstance &) = delete;

    bool mounted() const { return !dir_.empty(); }
    const std::string &why() const { return why_; }
    // A new pty of this instance; master -1 on failure.
    Pty open_pty() const;

private:
    std::string top_;
    std::string dir_;
    std::string why_;
};

// A raw, non-blocking descriptor of a pty's slave, to read what its master
// is sent.
int open_raw_slave(const char *path);

} // namespace qel_test

#endif
