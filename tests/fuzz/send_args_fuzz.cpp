// SPDX-License-Identifier: MIT
// qel-send's command line: any words, parsed by getopt_long, give a
// consistent run or a usage message that shows only printable text.

#include "send_input.h"
#include "tool_common.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // Words separated by NUL bytes, as the kernel hands argv over.
    std::vector<std::string> words{"qel-send"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const qel_tools::SendArgs got = qel_tools::parse_send_args(static_cast<int>(words.size()), argv.data());
    using Action = qel_tools::SendArgs::Action;
    using Source = qel_tools::SendOptions::Source;
    if (got.action == Action::Usage) {
        if (got.error.empty()) std::abort();
        for (const char c : got.error) {
            if (c < 0x20 || c > 0x7e) std::abort();
        }
        return 0;
    }
    if (!got.error.empty()) std::abort();
    if (got.action != Action::Run) return 0;
    const qel_tools::SendOptions &o = got.options;
    if (o.device.empty()) std::abort();
    if (qel_tools::find_rate(std::to_string(o.rate)) == nullptr) std::abort();
    if (o.speed <= 0 || o.speed > 1000 || o.interval_ms < 0 || o.interval_ms > 3600000) std::abort();
    if ((o.source == Source::Arguments) == o.pairs.empty()) std::abort();
    if (o.source == Source::Replay && o.replay_file.empty()) std::abort();
    // The driving options: each only where it means something.
    if (o.deadman_ms < 0 || o.deadman_ms > 3600000 || (o.deadman_ms > 0 && !o.has_stop)) std::abort();
    if (o.deadman_ms > 0 && o.source == Source::Arguments) std::abort();
    if (o.loop && o.source != Source::Replay) std::abort();
    if (o.repeat_hz < 0 || o.repeat_hz > 1000) std::abort();
    return 0;
}
