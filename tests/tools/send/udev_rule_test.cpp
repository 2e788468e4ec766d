// SPDX-License-Identifier: MIT
// The udev rule qel-send --udev-rule prints, and the example shipped with the
// tools: the same rule, one that udev's syntax takes, and one that tags the
// device for systemd without starting anything itself. (Debian 12's
// udevadm has no verify; the parse here checks what it would.)

#include "udev_rule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qel_tools::UsbAdapter;

// The rule's elements, split at ", " outside quotes.
std::vector<std::string> elements(const std::string &rule) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < rule.size(); ++i) {
        const char c = rule[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ',' && i + 1 < rule.size() && rule[i + 1] == ' ') {
            out.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    out.push_back(current);
    return out;
}

// Each element is KEY, KEY{NAME}, an operator and a quoted value; matches use
// "==", assignments "=" or "+=", as udev reads them.
void expect_udev_syntax(const std::string &rule) {
    static const std::regex element(R"re(^([A-Z_]+)(\{[A-Za-z0-9_]+\})?(==|!=|\+=|:=|=)"([^"\\]*)"$)re");
    static const std::regex match_keys("^(SUBSYSTEM|ATTRS)$");
    static const std::regex assign_keys("^(SYMLINK|GROUP|MODE|ENV|TAG)$");
    for (const std::string &e : elements(rule)) {
        SCOPED_TRACE(e);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(e, m, element));
        const std::string key = m[1];
        const std::string op = m[3];
        if (std::regex_match(key, match_keys)) {
            EXPECT_EQ(op, "==");
        } else {
            EXPECT_TRUE(std::regex_match(key, assign_keys));
            EXPECT_TRUE(op == "=" || op == "+=");
            if (key == "ENV") {
                EXPECT_EQ(op, "=");
                // The rule starts nothing by itself: a unit enabled on the
                // device unit does.
                EXPECT_NE(m[2], "{SYSTEMD_WANTS}");
            }
        }
    }
}

TEST(UdevRule, TheShippedExampleIsTheHelpersRule) {
    std::ifstream in(QEL_SOURCE_DIR "/tools/boot/70-qel-car.rules");
    ASSERT_TRUE(in.good());
    std::vector<std::string> rules;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    }
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0], qel_tools::udev_rule_line(UsbAdapter{"0403", "6001", "A10K5XYZ", ""}));
    expect_udev_syntax(rules[0]);
}

TEST(UdevRule, WhatTheRuleCarries) {
    const std::string rule = qel_tools::udev_rule_line(UsbAdapter{"10c4", "ea60", "0001", "Silicon Labs CP2102"});
    EXPECT_EQ(rule, "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea60\", "
                    "ATTRS{serial}==\"0001\", SYMLINK+=\"qel-car\", GROUP=\"dialout\", MODE=\"0660\", "
                    "ENV{ID_MM_DEVICE_IGNORE}=\"1\", TAG+=\"systemd\"");
    expect_udev_syntax(rule);
}

// A serial number is the adapter's to choose: what a quoted value cannot
// carry as it is, '?' matches.
TEST(UdevRule, SerialNumbersThatARuleCannotCarry) {
    const struct {
        std::string serial;
        std::string matched; // "" : no serial match at all
    } cases[] = {
        {"A10K5XYZ", "A10K5XYZ"},
        {"ab.c_d-9", "ab.c_d-9"},
        {"x\"y", "x?y"},
        {"x y", "x?y"},
        {"a\\b", "a?b"},
        {"*[]", "???"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string rule = qel_tools::udev_rule_line(UsbAdapter{"0403", "6001", c.serial, ""});
        if (c.matched.empty()) {
            EXPECT_EQ(rule.find("serial"), std::string::npos);
        } else {
            EXPECT_NE(rule.find("ATTRS{serial}==\"" + c.matched + "\", "), std::string::npos);
        }
        expect_udev_syntax(rule);
    }
}

// Whatever the device's strings hold, the text is comments and one rule.
TEST(UdevRule, TheTextIsCommentsAndOneRule) {
    const UsbAdapter adapter{"0403", "6001", "QEL\n0042", "FTDI\nSUBSYSTEM==\"tty\", RUN+=\"/bin/sh\""};
    std::istringstream text(qel_tools::udev_rule_text(adapter, "/dev/ttyUSB0"));
    int rules = 0;
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line[0] == '#') continue;
        ++rules;
        EXPECT_EQ(line, qel_tools::udev_rule_line(adapter));
        expect_udev_syntax(line);
    }
    EXPECT_EQ(rules, 1);
    const std::string none = qel_tools::udev_rule_text(UsbAdapter{"0403", "6001", "", ""}, "/dev/ttyUSB0");
    EXPECT_NE(none.find("every adapter of this vendor and product matches"), std::string::npos);
}

} // namespace
