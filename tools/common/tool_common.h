/* SPDX-License-Identifier: MIT */
// What both tools need, once: messages in the "tool: what: why" form, usage
// errors, --version, the line's rate table, decimal parsing, and stopping on
// signals without missing one.
#ifndef QEL_TOOLS_TOOL_COMMON_H
#define QEL_TOOLS_TOOL_COMMON_H

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <csignal>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

namespace qel_tools {

constexpr int kExitUsage = 2;

// Names the program in every message; call first thing in main.
void set_program_name(const char *name);
const char *program_name();

// "tool: message" on stderr.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "tool: message: strerror(err)" on stderr.
void report_errno(int err, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "tool: what", then a pointer to --help, on stderr; exits with kExitUsage.
[[noreturn]] void usage_error(const std::string &what);

// The usage message for what getopt_long (called with opterr = 0 and an
// option string that starts with ':') returned as c, ':' or '?': the same
// wording in both tools.
std::string option_error(int c, const option *longopts, int argc, char *const *argv);

// "tool (qel_driver) VERSION" on stdout.
void print_version();

// --- the line's rates ---------------------------------------------------------

struct Rate {
    long bps;
    speed_t code;
};

// The only rates the library sets; anything else it silently runs at 9600,
// so the tools refuse it instead.
constexpr std::array<Rate, 6> kRates{{
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {38400, B38400},
    {115200, B115200},
    {460800, B460800},
}};
constexpr long kDefaultRate = 115200;

// The table entry for text, or nullptr when it is not one of the rates.
const Rate *find_rate(std::string_view text);
// "2400, 4800, 9600, 38400, 115200, 460800"
std::string rate_list();
// The usage error for a rate that is not in the table.
std::string bad_rate_message(const char *option, std::string_view text);

// Text as a message may show it, in quotes: invisible and non-ASCII bytes
// escaped (\t, \0, \x7f, ...), cut after max_shown bytes.
std::string shown_line(std::string_view line, std::size_t max_shown = 60);

// --- numbers ------------------------------------------------------------------

// Decimal digits only (no sign, no blanks, any number of leading zeros),
// at most max. Empty text is not a number.
bool parse_decimal(std::string_view text, uint64_t max, uint64_t &out);

// --- signals --------------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP stop the program; SIGPIPE is ignored so that a
// reader going away shows up as EPIPE. The stop signals stay blocked except
// inside wait_for() and sleep_until(), so one that arrives between a check
// and a wait is never missed. A stop signal that was already ignored when the
// program started (nohup) stays ignored.
void install_stop_signals();
// The stop signal received, or 0.
int stop_signal();
// "SIGINT" and the like.
const char *signal_name(int sig);

// Waits up to timeout_ms (-1: for ever) for events on fd, with the stop
// signals let through. Returns poll's result for the one descriptor; -1
// with EINTR when a stop signal came in.
int wait_for(int fd, short events, long timeout_ms, short &revents);
// Waits for events on fds until the monotonic clock reaches deadline
// (nullptr: for ever), with the stop signals let through. Returns poll's
// result; -1 with EINTR when a stop signal came in.
int wait_any(pollfd *fds, nfds_t count, const timespec *deadline);
// Sleeps until the monotonic clock reaches deadline. False when a stop
// signal cut it short.
bool sleep_until(const timespec &deadline);

// --- time -----------------------------------------------------------------------

timespec monotonic_now();
timespec add_ns(timespec t, int64_t ns);
int64_t ns_between(const timespec &from, const timespec &to);

// --- files ------------------------------------------------------------------------

// stat and fstat. On x86_64 and aarch64 they go to the system call itself:
// glibc's own stat symbols are versioned 2.33, which older boards cannot
// load, and there the kernel's record is glibc's struct stat.
bool file_status(const char *path, struct stat &out);
bool file_status(int number, struct stat &out);

// --- standard streams -----------------------------------------------------------

// True when descriptor n is open.
bool descriptor_open(int n);
// Puts /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later lands there. Returns a bit per descriptor that was closed.
unsigned fill_standard_descriptors();
// Flushes stdout. On failure returns the errno to report, else 0. A write
// that already failed elsewhere (the library flushes its own trace) leaves
// nothing to flush: known_cause, the errno seen then, is reported for it.
int flush_stdout(int known_cause = 0);

} // namespace qel_tools

#endif
