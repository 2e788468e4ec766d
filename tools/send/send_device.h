/* SPDX-License-Identifier: MIT */
// What qel-send checks of DEVICE before the library touches it: that it is
// no session's terminal, and that a simulator's link still leads to that
// simulator's pty. The start-up sets a terminal raw, which must not happen
// to one that another program uses.
#ifndef QEL_TOOLS_SEND_DEVICE_H
#define QEL_TOOLS_SEND_DEVICE_H

#include <string>

namespace qel_tools {

// True when some process has terminal as its controlling terminal.
bool in_use(int terminal);

// A link made by qel-car-sim --link has LINK.lock beside it, which that
// simulator holds locked while it runs, with its pty's path inside. Such a
// link is driven only while its simulator still holds the lock and the link
// still leads to that pty: a link left by a killed simulator may lead to a
// pty that another program has by now. Links without a lock file (made by
// hand, by udev, by other programs) are not checked.
enum class LinkOwner { NotASimulatorLink, Holds, Gone, Elsewhere };
LinkOwner link_owner(const std::string &device, int opened);

// DEVICE opened by qel-send itself, before the library touches it. Held
// open until the library has its own descriptor, so that the line stays
// open throughout (closing the last descriptor of a serial port drops its
// modem lines).
class Probe {
public:
    enum class Result { Usable, Absent, InUse, Orphan };

    // Absent leaves errno as open() set it.
    Result open_device(const std::string &device, bool force);
    void close_device();
    LinkOwner owner() const { return owner_; }
    // Whether the opened device is a terminal (the library can set it up).
    bool terminal() const;
    ~Probe() { close_device(); }

private:
    int number_ = -1;
    LinkOwner owner_ = LinkOwner::NotASimulatorLink;
};

// The messages for a refused DEVICE.
void report_in_use(const std::string &device);
void report_orphan(const std::string &device, LinkOwner owner);
// "cannot open DEVICE: permission denied (DEVICE belongs to group dialout;
// add the user to that group)", when that group may read and write it.
void report_no_permission(const std::string &device);

} // namespace qel_tools

#endif
