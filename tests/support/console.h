/* SPDX-License-Identifier: MIT */
// Captures standard output and standard error byte for byte, at the
// descriptor level, so stdio buffering and perror are both seen as they are.
#ifndef QEL_TESTS_CONSOLE_H
#define QEL_TESTS_CONSOLE_H

#include <string>

namespace qel_test {

struct Console {
    std::string out;
    std::string err;
};

class ConsoleCapture {
public:
    ConsoleCapture();  // starts capturing
    ~ConsoleCapture(); // stops, if stop() was not called
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    Console stop();

private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    int file_out_ = -1;
    int file_err_ = -1;
};

// Runs fn with the console captured and returns what it printed.
template <class Fn> Console capture_console(Fn &&fn) {
    ConsoleCapture capture;
    fn();
    return capture.stop();
}

} // namespace qel_test

#endif
