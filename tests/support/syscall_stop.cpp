// SPDX-License-Identifier: MIT
#include "support/syscall_stop.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <cstdio>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel_test {

namespace {

// The kernel's record for PTRACE_GET_SYSCALL_INFO (linux/ptrace.h), whose
// header does not go with glibc's sys/ptrace.h.
struct SyscallInfo {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error;
        } exit;
    };
};

constexpr uint8_t kEntry = 1;
constexpr uint8_t kExit = 2;
// PTRACE_O_TRACESYSGOOD makes the kernel add 0x80 to the signal at a system call stop, which tells
// it from a real SIGTRAP.
constexpr int kSyscallStop = SIGTRAP | 0x80;

// A negative field in at matches anything; number2 is a second accepted call number.
bool matches(const SyscallInfo &entry, const SyscallAt &at) {
    const long nr = static_cast<long>(entry.entry.nr);
    return (at.number < 0 || nr == at.number || (at.number2 >= 0 && nr == at.number2)) &&
           (at.arg0 < 0 || static_cast<long>(entry.entry.args[0]) == at.arg0) &&
           (at.arg2 < 0 || static_cast<long>(entry.entry.args[2]) == at.arg2);
}

} // namespace

// Runs in the child. Stopping itself gives the parent a point at which to set its options before
// the code of interest starts.
bool let_parent_trace() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return false;
    raise(SIGSTOP);
    return true;
}

// Forks a child that stops before body runs, and returns it still stopped. On failure it returns
// -1, with no_ptrace telling a refused trace, known by exit code 77, from other causes.
pid_t start_traced(const std::function<void()> &body, bool &no_ptrace) {
    constexpr int kNoPtrace = 77;
    no_ptrace = false;
    // Text still in the buffer would be copied into the child by fork and could come out twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(1);
        if (!let_parent_trace()) _exit(kNoPtrace);
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSTOPPED(status)) return child;
    no_ptrace = WIFEXITED(status) && WEXITSTATUS(status) == kNoPtrace;
    return -1;
}

// Lets the child run from one stop to the next until the call described by at has been met count
// times, and leaves it stopped there. ended holds the last wait status, which is the exit status
// when the result is Ended.
Stopped run_to_syscall(pid_t child, const SyscallAt &at, int count, SyscallSeen *seen, int &ended) {
    int &status = ended;
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options)) != 0) return Stopped::Failed;
    SyscallInfo entry{};
    bool entered = false;
    int pass_on = 0;
    int reached = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(static_cast<long>(pass_on))) != 0 ||
            waitpid(child, &status, 0) != child) {
            return Stopped::Failed;
        }
        pass_on = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return Stopped::Ended;
        if (WSTOPSIG(status) != kSyscallStop) {
            // The signal is handed back with the next PTRACE_SYSCALL; otherwise tracing would
            // swallow it.
            pass_on = WSTOPSIG(status); // a signal of the child's own
            continue;
        }
        SyscallInfo info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void *>(sizeof info), &info) <= 0) {
            return errno == EIO || errno == EINVAL ? Stopped::CannotShow : Stopped::Failed;
        }
        if (info.op == kEntry) {
            // Kept because the record at the exit holds only the result, while matching and seen
            // need the number and arguments.
            entry = info;
            entered = true;
        }
        // An exit counts only if its entry was seen, since the first stop could otherwise be
        // matched against an empty record.
        const bool here = entered && matches(entry, at) && info.op == (at.at_exit ? kExit : kEntry);
        if (info.op == kExit) entered = false;
        // With count 2 the first match is only counted and the child goes on; the second returns.
        if (here && ++reached == count) {
            if (seen != nullptr) {
                seen->number = static_cast<long>(entry.entry.nr);
                for (int i = 0; i < 6; ++i) seen->args[i] = static_cast<long long>(entry.entry.args[i]);
            }
            return Stopped::AtCall;
        }
    }
}

Stopped signal_at_syscall(pid_t child, const SyscallAt &at, int signal, int &ended) {
    // Collects the stop the child made in let_parent_trace. A child that left before it, as when
    // its setup failed, is reported as Ended.
    if (waitpid(child, &ended, 0) != child) return Stopped::Failed;
    if (!WIFSTOPPED(ended)) return Stopped::Ended;
    const Stopped stopped = run_to_syscall(child, at, 1, nullptr, ended);
    if (stopped != Stopped::AtCall) {
        // The child is released to run on untraced, so the caller can still wait for its exit.
        if (stopped != Stopped::Ended) (void)ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        return stopped;
    }
    // Pending while the child is stopped; it meets the call as the child
    // goes on.
    if (kill(child, signal) != 0) return Stopped::Failed;
    return ptrace(PTRACE_DETACH, child, nullptr, nullptr) == 0 ? Stopped::Signalled : Stopped::Failed;
}

SignalledRun run_signalled_at(const SyscallAt &at, int signal, const std::function<int()> &setup,
                              const std::function<int()> &act) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) return {Stopped::Failed, -2};
    if (child == 0) {
        const int set_up = setup();
        if (set_up != 0) _exit(set_up);
        if (!let_parent_trace()) _exit(77);
        _exit(act());
    }
    int status = 0;
    const Stopped stopped = signal_at_syscall(child, at, signal, status);
    // Ended means waitpid has already collected the child, so there is nothing more to wait for
    // and status is final.
    pid_t done = stopped == Stopped::Ended ? child : 0;
    // 2000 rounds of 10 ms give the child about 20 s before it is killed.
    for (int i = 0; i < 2000 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        return {stopped, -1};
    }
    // Negative codes cannot clash with an exit status of 0 to 255: -1 is a child killed for taking
    // too long, -2 a failed fork, -3 an end other than a normal exit.
    return {stopped, WIFEXITED(status) ? WEXITSTATUS(status) : -3};
}

} // namespace qel_test
