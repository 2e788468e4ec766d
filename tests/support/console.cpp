// SPDX-License-Identifier: MIT
#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace qel_test {

namespace {

// Sends stdout and stderr to two unlinked temporary files, then restores the old descriptors and
// returns what the files hold. Setting saved_out_ back to -1 marks a capture as stopped, so the
// destructor does not stop it twice.
int temp_file() {
    char name[] = "/tmp/qel-console-XXXXXX";
    const int file = mkstemp(name);
    if (file < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    unlink(name);
    return file;
}

std::string slurp(int file) {
    std::string text;
    char chunk[4096];
    // Writing left the shared file offset at the end.
    lseek(file, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

ConsoleCapture::ConsoleCapture() {
    // Text still buffered belongs to the real console and must go out before the switch.
    std::fflush(stdout);
    std::fflush(stderr);
    file_out_ = temp_file();
    file_err_ = temp_file();
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(file_out_, STDOUT_FILENO);
    dup2(file_err_, STDERR_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
    if (saved_out_ >= 0) {
        stop();
    }
}

Console ConsoleCapture::stop() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    Console console{slurp(file_out_), slurp(file_err_)};
    close(file_out_);
    close(file_err_);
    return console;
}

} // namespace qel_test
