/* SPDX-License-Identifier: MIT */
// A udev rule that names the car's USB serial adapter /dev/qel-car, made
// from the adapter's vendor, product and serial number as sysfs shows them
// (qel-send --udev-rule).
#ifndef QEL_TOOLS_UDEV_RULE_H
#define QEL_TOOLS_UDEV_RULE_H

#include <string>

namespace qel_tools {

struct UsbAdapter {
    std::string vendor;  // idVendor, 4 hex digits
    std::string product; // idProduct, 4 hex digits
    std::string serial;  // empty when the adapter has none
    std::string description; // manufacturer and product strings, for the comment
};

// The rule line, without a comment or '\n'. A byte of the serial number
// that a rule's quoted value cannot carry as it is (anything but letters,
// digits, '.', '_' and '-') is matched by '?', udev's one-character
// pattern. Without a serial number, any adapter of that vendor and product
// matches.
std::string udev_rule_line(const UsbAdapter &adapter);

// The whole text qel-send --udev-rule prints: comments, then the rule.
std::string udev_rule_text(const UsbAdapter &adapter, const std::string &device);

// Reads the adapter behind the character device at path from sysfs: the
// nearest parent of /sys/dev/char/MAJOR:MINOR with an idVendor. False, with
// why set, when path is no USB device.
bool read_usb_adapter(const std::string &path, UsbAdapter &out, std::string &why);

} // namespace qel_tools

#endif
