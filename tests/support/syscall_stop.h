// SPDX-License-Identifier: MIT
// A real signal at a chosen system call of a child process: the child lets
// its parent trace it, and the parent runs it to the entry or the exit of
// that call, sends the signal there, and lets the child go on untraced. So a
// signal meets the very call a case is about, as a timer or another
// process's kill could, however loaded the machine is.
#ifndef QEL_TESTS_SYSCALL_STOP_H
#define QEL_TESTS_SYSCALL_STOP_H

#include <functional>

#include <sys/types.h>

namespace qel_test {

// In the child: stops until the parent has taken it up. False where this
// system has no ptrace (qemu-user): the case cannot be shown there.
bool let_parent_trace();

struct SyscallAt {
    long number;  // the system call
    long number2; // another one that stands for it, or -1 (poll and ppoll)
    long arg0;    // its first argument, or -1 for any
    long arg2;    // its third argument, or -1 for any
    bool at_exit; // at its return, not as it is made
};

enum class Stopped {
    Signalled,  // the signal was sent at the call, and the child runs on
    AtCall,     // the child is stopped at the call, still traced
    Ended,      // the child ended before it made the call
    CannotShow, // the kernel tells no system call's number (before 5.3)
    Failed,     // ptrace or waitpid failed
};

// The call a child was stopped at: its number and arguments.
struct SyscallSeen {
    long number;
    long long args[6];
};

// Forks a child that runs body under this process's ptrace and then ends
// (_exit(0)); its standard output goes to /dev/null first, so that a
// trace's own writes stay out of the calls a case follows. Its pid, stopped
// before body (that stop reaped); -1 where it can't be made, with no_ptrace
// set where this system has no ptrace (qemu-user).
pid_t start_traced(const std::function<void()> &body, bool &no_ptrace);

// In the parent, for a traced child in a stop (its own SIGSTOP, reaped, or
// an earlier call's): runs it on until it has reached the call count times
// (any call where at.number is -1), and leaves it stopped there
// (Stopped::AtCall), the call in seen if given. Other signals the child
// gets meanwhile are passed on. A child that ends first is reaped, its
// waitpid status put in ended.
Stopped run_to_syscall(pid_t child, const SyscallAt &at, int count, SyscallSeen *seen, int &ended);

// In the parent, for a child stopped in let_parent_trace(): other signals
// the child gets meanwhile are passed on to it. A child that ends first is
// reaped, its waitpid status put in ended.
Stopped signal_at_syscall(pid_t child, const SyscallAt &at, int signal, int &ended);

// Both: a child of this process runs setup untraced (a non-zero result ends
// it with that status), then act traced; this process sends it signal at the
// call, then waits for it to end (killing it after 20 s). status is the
// child's exit status, -1 if it was killed at that bound, -3 if it died of a
// signal; a child that cannot be traced here ends with 77 (Stopped::Ended).
struct SignalledRun {
    Stopped stopped;
    int status;
};
SignalledRun run_signalled_at(const SyscallAt &at, int signal, const std::function<int()> &setup,
                              const std::function<int()> &act);

} // namespace qel_test

#endif
