/* SPDX-License-Identifier: MIT */
// The fixture of the frame tests: a pty pair whose slave the library has
// started as its port, with the interposed calls back to pass-through and
// their counters cleared, so that a test counts only what its own calls do.
#ifndef QEL_TESTS_STARTED_PORT_H
#define QEL_TESTS_STARTED_PORT_H

#include "qel_racecar_driver.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/interpose.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

namespace qel_test {

class StartedPort : public ::testing::Test {
protected:
    void SetUp() override {
        qel_interpose_reset();
        const Console c = capture_console([&] { started_ = qel_racecar_init(115200, pty_.slave_path()); });
        ASSERT_EQ(started_, 0) << c.out << c.err;
        qel_interpose_reset(); // count only what the test's own calls do
        qel_ip.write_fd = fd;
    }
    void TearDown() override { qel_interpose_reset(); }

    Watchdog watchdog_{30};
    PtyPair pty_;
    int started_ = -1;
    Console console_;
};

} // namespace qel_test

#endif
