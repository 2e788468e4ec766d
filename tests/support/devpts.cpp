// SPDX-License-Identifier: MIT
#include "devpts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qel_test {

// Gives a process a devpts filesystem of its own and opens ptys in it. enter_own_mounts must
// succeed first, so that the mount made by DevptsInstance stays private to the process. A failed
// constructor does not throw: it leaves the reason in why_ and dir_ empty.
bool enter_own_mounts(std::string &why) {
    int flags = CLONE_NEWNS;
    if (geteuid() != 0) {
        flags |= CLONE_NEWUSER;
    }
    if (unshare(flags) != 0) {
        why = std::string("no mount namespace of our own: ") + std::strerror(errno);
        return false;
    }
    // Mounts made from here on must not reach the rest of the system.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

DevptsInstance::DevptsInstance(std::size_t min_path) {
    char top[] = "/tmp/qel-devpts-XXXXXX";
    if (mkdtemp(top) == nullptr) {
        why_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    top_ = top;
    std::string dir = top_;
    // Each round adds 61 characters. With min_path 100 the folder grows from 22 to 83 to 144, and
    // then the loop ends.
    while (dir.size() + 4 < min_path) {
        dir += "/" + std::string(60, 'n');
        if (mkdir(dir.c_str(), 0700) != 0) {
            why_ = std::string("mkdir: ") + std::strerror(errno);
            return;
        }
    }
    if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        why_ = std::string("cannot mount a devpts instance: ") + std::strerror(errno);
        return;
    }
    // Set only after the mount succeeds, since mounted() and the unmount in the destructor both go
    // by it.
    dir_ = dir;
}

DevptsInstance::~DevptsInstance() {
    if (!dir_.empty()) {
        // A lazy unmount works even while descriptors of its ptys are still open.
        umount2(dir_.c_str(), MNT_DETACH);
    }
    // The folders made for it, innermost first.
    for (std::string dir = dir_.empty() ? std::string() : dir_; dir.size() > top_.size();
         dir = dir.substr(0, dir.rfind('/'))) {
        rmdir(dir.c_str());
    }
    if (!top_.empty()) {
        rmdir(top_.c_str());
    }
}

Pty DevptsInstance::open_pty() const {
    Pty pty;
    const int master = open((dir_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        return pty;
    }
    int unlock = 0;
    unsigned int number = 0;
    if (ioctl(master, TIOCSPTLCK, &unlock) != 0 || ioctl(master, TIOCGPTN, &number) != 0) {
        close(master);
        return pty;
    }
    pty.master = master;
    pty.number = static_cast<int>(number);
    // The kernel gives only the number, so the path is built under this instance and not under
    // /dev/pts.
    pty.slave = dir_ + "/" + std::to_string(number);
    return pty;
}

int open_raw_slave(const char *path) {
    const int slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        return -1;
    }
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        // Raw mode passes bytes on unchanged and without waiting for a newline.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    return slave;
}

} // namespace qel_test
