// SPDX-License-Identifier: MIT
#include "udev_rule.h"

#include "tool_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qel_tools {

namespace {

// Spelled-out ranges keep the answer independent of the locale. Quotes, backslashes and the
// pattern characters '*', '?' and '[' all fall outside them.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// What a comment may show: printable ASCII, the rest as '?', so that no
// string from the device can end the comment and start a rule.
std::string printable(const std::string &text) {
    std::string out;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Both ways they become '?'.
    for (const char c : text) out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

// The ids go into the rule exactly as read, so this check is what keeps a quote or a pattern
// character out of them.
bool hex4(const std::string &text) {
    if (text.size() != 4) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// One sysfs attribute, without its '\n'; false if it is not there.
bool read_attribute(const std::string &dir, const char *name, std::string &out) {
    const std::string path = dir + "/" + name;
    const int n = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (n < 0) return false;
    char text[256];
    // Takes at most 255 bytes, so a longer attribute is cut. The buffer gets no closing NUL; the
    // length in got bounds the copy.
    const ssize_t got = read(n, text, sizeof text - 1);
    close(n);
    if (got < 0) return false;
    out.assign(text, static_cast<std::size_t>(got));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return true;
}

} // namespace

// Only the serial number is filtered here: "AB 12" becomes "AB?12". Vendor and product must
// already be four hex digits, as read_usb_adapter() ensures.
std::string udev_rule_line(const UsbAdapter &adapter) {
    std::string serial;
    for (const char c : adapter.serial) serial += plain(c) ? c : '?';
    std::string rule = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + adapter.vendor + "\", ATTRS{idProduct}==\"" +
                       adapter.product + "\", ";
    if (!serial.empty()) rule += "ATTRS{serial}==\"" + serial + "\", ";
    // SYMLINK and TAG are added to, so what other rules put there stays. ID_MM_DEVICE_IGNORE keeps
    // ModemManager from probing the port.
    rule += "SYMLINK+=\"qel-car\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
            "TAG+=\"systemd\"";
    return rule;
}

std::string udev_rule_text(const UsbAdapter &adapter, const std::string &device) {
    std::string text = "# /etc/udev/rules.d/70-qel-car.rules: " +
                       printable(adapter.description.empty() ? std::string("USB serial adapter") : adapter.description) +
                       " (" + adapter.vendor + ":" + adapter.product;
    text += adapter.serial.empty() ? std::string(", no serial number") : ", serial " + printable(adapter.serial);
    text += ") as /dev/qel-car,\n# made by qel-send --udev-rule " + printable(device) + ". Then run\n";
    text += "#   sudo udevadm control --reload && sudo udevadm trigger\n";
    if (adapter.serial.empty()) {
        text += "# Without a serial number, every adapter of this vendor and product matches.\n";
    }
    text += udev_rule_line(adapter) + "\n";
    return text;
}

// On false, out may already hold some fields, such as the vendor; use it only after true.
bool read_usb_adapter(const std::string &path, UsbAdapter &out, std::string &why) {
    struct stat st {};
    if (!file_status(path.c_str(), st)) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        why = "not a character device";
        return false;
    }
    // st_rdev is the number of the device itself; st_dev would be that of the file system holding
    // the node.
    const std::string node = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // The entry is a symbolic link. It has to be resolved first, because cutting names off the
    // link's own path would never reach the USB parents.
    char *real = realpath(node.c_str(), nullptr);
    if (real == nullptr) {
        why = "not in sysfs (" + node + ": " + std::strerror(errno) + ")";
        return false;
    }
    std::string dir = real;
    std::free(real);
    for (;;) {
        if (read_attribute(dir, "idVendor", out.vendor)) {
            // The nearest idVendor decides, even if its ids are unusable. Climbing on would reach
            // the hub, which has ids of its own.
            if (!read_attribute(dir, "idProduct", out.product) || !hex4(out.vendor) || !hex4(out.product)) {
                why = "no vendor and product ids in " + dir;
                return false;
            }
            // A failed read leaves its argument as it was, so an old serial number in out must be
            // cleared.
            if (!read_attribute(dir, "serial", out.serial)) out.serial.clear();
            std::string maker;
            std::string name;
            read_attribute(dir, "manufacturer", maker);
            read_attribute(dir, "product", name);
            out.description = maker.empty() ? name : name.empty() ? maker : maker + " " + name;
            return true;
        }
        const std::size_t slash = dir.rfind('/');
        // The climb ends at the top of sysfs: "/sys/devices" is cut to "/sys", whose only slash is
        // at 0.
        if (slash == std::string::npos || slash == 0 || dir.compare(0, 5, "/sys/") != 0) break;
        dir.erase(slash);
    }
    why = "not a USB serial adapter (no parent of " + node + " has a USB vendor id)";
    return false;
}

} // namespace qel_tools
