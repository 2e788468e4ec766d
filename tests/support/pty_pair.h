/* SPDX-License-Identifier: MIT */
// A pseudo-terminal pair standing in for the serial line: the library opens
// the slave by its path, as an application opens /dev/ttyUSB0, and the test
// reads what went out on the master.
#ifndef QEL_TESTS_PTY_PAIR_H
#define QEL_TESTS_PTY_PAIR_H

#include <cstdint>
#include <string>
#include <vector>

namespace qel_test {

using Bytes = std::vector<uint8_t>;

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int master() const { return master_; }
    const char *slave_path() const { return slave_path_.c_str(); }

    // Bytes that arrive on the master until n are in, or timeout_ms passes.
    Bytes read_master(std::size_t n, int timeout_ms = 2000) const;
    // Everything that arrives until the line stays quiet for quiet_ms.
    Bytes drain_master(int quiet_ms = 100) const;
    // Send bytes towards the slave, as the controller would.
    void write_master(const std::string &text) const;
    // The far end goes away: the slave sees a hang-up.
    void hang_up();

private:
    int master_ = -1;
    std::string slave_path_;
};

// Everything that arrives on a master until it stays quiet for quiet_ms.
Bytes drain(int master, int quiet_ms = 100);

// Fills the line behind port for real, with nobody reading, until it takes
// nothing more. The pty moves bytes on to the master's side in the
// background, so it keeps at it until the line has stayed full for a while.
void fill_line(int port);

// Open descriptors of this process, from /proc/self/fd.
int open_descriptor_count();

// True when number is open and names the same file as path.
bool names_file(int number, const char *path);

} // namespace qel_test

#endif
