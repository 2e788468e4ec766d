// SPDX-License-Identifier: MIT
#include "send_device.h"

#include "tool_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qel_tools {

namespace {

// Whether the process in /proc/PID (pid given as text) has terminal st as
// its controlling terminal, once its stat has shown the same device number.
// A pty of another devpts instance (a container's, a test's) has the same
// number as this one, so the process's open files tell them apart: one on
// our instance makes it ours, and where all it holds of that number are
// another instance's it is not. Where it holds none, its mounts decide: in
// our mount namespace, /dev/pts is ours and so is the session; in another
// one, a session on our instance would hold something of it (a shell holds
// its terminal), so it is not; nor is one that is exiting. Where we may not
// look, it counts as ours, so a session is never missed.
bool same_instance(const char *pid, const struct stat &st) {
    char dir_path[300];
    std::snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", pid);
    DIR *fds = opendir(dir_path);
    if (fds == nullptr) return true;
    bool ours = false;
    bool other = false;
    while (!ours) {
        const dirent *entry = readdir(fds);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[600];
        std::snprintf(path, sizeof path, "%s/%s", dir_path, entry->d_name);
        struct stat seen {};
        if (!file_status(path, seen) || !S_ISCHR(seen.st_mode) || seen.st_rdev != st.st_rdev) continue;
        if (seen.st_dev == st.st_dev) {
            ours = true;
        } else {
            other = true;
        }
    }
    closedir(fds);
    if (ours || other) return ours;
    char mounts_path[300];
    std::snprintf(mounts_path, sizeof mounts_path, "/proc/%s/ns/mnt", pid);
    struct stat theirs {};
    struct stat mine {};
    if (!file_status("/proc/self/ns/mnt", mine)) return true;
    // Its descriptors could be read, so its namespaces could too, unless it
    // has let them go: it is exiting, and holds nothing any more.
    if (!file_status(mounts_path, theirs)) return false;
    return theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
}

} // namespace

// True when some process has terminal as its controlling terminal. TIOCGSID
// answers only for the caller's own terminal (the kernel says ENOTTY for any
// other), so the sessions of others are found as ps finds them: by the
// terminal number in /proc/PID/stat, on the same devpts instance.
bool in_use(int terminal) {
    pid_t session = 0;
    if (ioctl(terminal, TIOCGSID, &session) == 0) return true;
    struct stat st {};
    if (!file_status(terminal, st) || !S_ISCHR(st.st_mode)) return false;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent *entry = readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int stat_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (stat_fd < 0) continue;
        char text[1024];
        const ssize_t n = read(stat_fd, text, sizeof text - 1);
        close(stat_fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // "PID (COMM) STATE PPID PGRP SESSION TTY_NR ...": COMM may hold
        // anything, so the fields are counted from its last ')'.
        const char *after = std::strrchr(text, ')');
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        long sid = 0;
        unsigned long tty_nr = 0;
        if (after == nullptr || std::sscanf(after + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp, &sid, &tty_nr) != 5) {
            continue;
        }
        const unsigned long tty_major = (tty_nr >> 8) & 0xfffUL;
        const unsigned long tty_minor = (tty_nr & 0xffUL) | ((tty_nr >> 12) & 0xfff00UL);
        // A zombie keeps its terminal's number until it is reaped, but
        // runs nothing on it.
        found = tty_nr != 0 && state != 'Z' && state != 'X' && tty_major == major(st.st_rdev) &&
                tty_minor == minor(st.st_rdev) &&
                same_instance(entry->d_name, st);
    }
    closedir(proc);
    return found;
}

LinkOwner link_owner(const std::string &device, int opened) {
    char target[1];
    if (readlink(device.c_str(), target, sizeof target) < 0) return LinkOwner::NotASimulatorLink; // no link
    const std::string lock = device + ".lock";
    const int n = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (n < 0) return errno == ENOENT ? LinkOwner::NotASimulatorLink : LinkOwner::Gone;
    LinkOwner owner = LinkOwner::Gone;
    if (flock(n, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[PATH_MAX + 2];
        const ssize_t got = read(n, text, sizeof text - 1);
        std::string pty = got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
        if (!pty.empty() && pty.back() == '\n') pty.pop_back();
        struct stat named {};
        struct stat ours {};
        owner = !pty.empty() && file_status(pty.c_str(), named) && file_status(opened, ours) &&
                        S_ISCHR(named.st_mode) && named.st_rdev == ours.st_rdev
                    ? LinkOwner::Holds
                    : LinkOwner::Elsewhere;
    }
    close(n);
    return owner;
}

void report_orphan(const std::string &device, LinkOwner owner) {
    if (owner == LinkOwner::Elsewhere) {
        report("%s does not lead to the pseudo-terminal of the qel-car-sim that holds %s.lock; refusing to "
                          "drive it",
                          device.c_str(), device.c_str());
    } else {
        report("%s is a link left by a qel-car-sim that is gone (%s.lock is not held); refusing to drive it",
                          device.c_str(), device.c_str());
    }
}

Probe::Result Probe::open_device(const std::string &device, bool force) {
    close_device();
    number_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (number_ < 0) return Result::Absent;
    owner_ = link_owner(device, number_);
    if (owner_ == LinkOwner::Gone || owner_ == LinkOwner::Elsewhere) {
        close_device();
        return Result::Orphan;
    }
    if (!force && in_use(number_)) {
        close_device();
        return Result::InUse;
    }
    return Result::Usable;
}

bool Probe::terminal() const { return number_ >= 0 && isatty(number_) == 1; }

void Probe::close_device() {
    if (number_ >= 0) close(number_);
    number_ = -1;
}

void report_in_use(const std::string &device) {
    report("%s is the terminal of a running session; refusing to drive it (--force to override)",
                      device.c_str());
}

void report_no_permission(const std::string &device) {
    struct stat st {};
    if (!file_status(device.c_str(), st)) {
        report("cannot open %s: permission denied", device.c_str());
        return;
    }
    const group *g = getgrgid(st.st_gid);
    const std::string owner = g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        report("cannot open %s: permission denied (%s belongs to group %s; add the user to that group)",
                          device.c_str(), device.c_str(), owner.c_str());
    } else {
        report("cannot open %s: permission denied (%s belongs to group %s, which may not read and write "
                          "it either)",
                          device.c_str(), device.c_str(), owner.c_str());
    }
}

} // namespace qel_tools
