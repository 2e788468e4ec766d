// qel-send: start the port and send command frames from the command line or
// from standard input, through the driver library.
//
// Exit status: 0 all sent; 1 start-up failed; 2 usage error (nothing sent);
// 3 some input lines were malformed and skipped.

#include "qel_racecar_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: qel-send [--rate RATE] [--interval-ms N] DEVICE A B [A B ...] | DEVICE -";

using Pair = std::pair<uint16_t, uint16_t>;

[[noreturn]] void usage_error(const std::string &what) {
    std::fprintf(stderr, "qel-send: %s (%s)\n", what.c_str(), kUsage);
    std::exit(2);
}

// Plain decimal digits only (no sign, no blanks), within [lo, hi].
bool parse_number(const char *text, long lo, long hi, long &out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_value(const char *text, uint16_t &out) {
    long v = 0;
    if (!parse_number(text, 0, 65535, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

void sleep_ms(long ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct Options {
    long rate = 115200;
    long interval_ms = 0;
    const char *device = nullptr;
    bool from_stdin = false;
    std::vector<Pair> pairs;
};

Options parse(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string opt = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (opt == "--help") {
            std::printf("%s\n", kUsage);
            std::exit(0);
        } else if (opt == "--rate") {
            if (!parse_number(value, 1, 100000000, o.rate)) {
                usage_error(std::string("--rate needs a positive whole number, got '") + (value ? value : "") + "'");
            }
            ++i;
        } else if (opt == "--interval-ms") {
            if (!parse_number(value, 0, 3600000, o.interval_ms)) {
                usage_error(std::string("--interval-ms needs a whole number of milliseconds, got '") +
                            (value ? value : "") + "'");
            }
            ++i;
        } else {
            usage_error("unknown option " + opt);
        }
    }
    if (i >= argc) usage_error("missing DEVICE");
    o.device = argv[i++];
    if (i < argc && std::strcmp(argv[i], "-") == 0) {
        if (i + 1 != argc) usage_error("nothing may follow '-'");
        o.from_stdin = true;
        return o;
    }
    if (i >= argc) usage_error("missing A B values");
    if ((argc - i) % 2 != 0) usage_error("missing B for the last A");
    for (; i < argc; i += 2) {
        Pair p;
        if (!parse_value(argv[i], p.first)) usage_error(std::string("A is not a number 0..65535: '") + argv[i] + "'");
        if (!parse_value(argv[i + 1], p.second)) {
            usage_error(std::string("B is not a number 0..65535: '") + argv[i + 1] + "'");
        }
        o.pairs.push_back(p);
    }
    return o;
}

// One "A B" pair per line; blank lines are ignored.
bool parse_line(const std::string &line, Pair &out, bool &blank) {
    char a[32], b[32], extra[2];
    blank = line.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) return false;
    if (std::sscanf(line.c_str(), "%31s %31s %1s", a, b, extra) != 2) return false;
    return parse_value(a, out.first) && parse_value(b, out.second);
}

// Sends frames one after another, interval_ms apart.
class Pacer {
public:
    explicit Pacer(long interval_ms) : interval_ms_(interval_ms) {}
    void send(const Pair &p) {
        if (sent_any_) sleep_ms(interval_ms_);
        send_cmd(p.first, p.second);
        sent_any_ = true;
    }

private:
    long interval_ms_;
    bool sent_any_ = false;
};

} // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    if (qel_racecar_init(static_cast<int>(o.rate), o.device) != 0) {
        return 1;
    }

    Pacer pacer(o.interval_ms);
    if (!o.from_stdin) {
        for (const Pair &p : o.pairs) pacer.send(p);
        std::fflush(stdout);
        return 0;
    }

    int status = 0;
    char *buf = nullptr;
    size_t cap = 0;
    long number = 0;
    while (getline(&buf, &cap, stdin) >= 0) {
        ++number;
        const std::string line(buf);
        Pair p;
        bool blank = false;
        if (!parse_line(line, p, blank)) {
            if (!blank) {
                std::string shown = line.substr(0, line.find_last_not_of("\r\n") + 1);
                std::fprintf(stderr, "qel-send: line %ld: expected \"A B\" with values 0..65535, got \"%s\"\n",
                             number, shown.c_str());
                status = 3;
            }
            continue;
        }
        pacer.send(p);
        std::fflush(stdout); // a shell loop driving the car wants each trace now
    }
    std::free(buf);
    return status;
}
