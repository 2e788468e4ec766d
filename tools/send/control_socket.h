/* SPDX-License-Identifier: MIT */
// qel-send's control socket (--listen=PATH): a Unix stream socket through
// which programs drive the car as named sources. Each connection names its
// source on its first line, then sends "A B", "release", "lock" or
// "unlock" lines; the server answers with one JSON state object per line,
// on every change and at least once a second. The arbitration decides; the
// sender puts on the wire what this hands it.
#ifndef QEL_TOOLS_CONTROL_SOCKET_H
#define QEL_TOOLS_CONTROL_SOCKET_H

#include "arbiter.h"
#include "send_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace qel_tools {

// What the car has, as the state lines tell it.
struct CarView {
    bool line_up = true;
    bool has_sent = false;
    Pair sent{};                         // the last frame on the wire
    std::size_t sent_by = Arbiter::kNone; // the source whose command it was
    int64_t sent_ns = 0;
    std::vector<double> delay_ms; // per source: its latest command's delay, < 0 none
    int64_t start_ns = 0;
};

// One state line for source s: the JSON object and its '\n'. seq and t_ms
// and age_ms are left out of key, which changes only when something else
// does.
std::string state_line(const Arbiter &arb, const CarView &car, std::size_t s, int64_t now_ns, uint64_t seq,
                       std::string *key = nullptr);
// {"error": "what"} and its '\n', what escaped for JSON.
std::string error_line(std::string_view what);

// What a client's line asks for.
struct ControlLine {
    enum class Kind { Pair, Release, Lock, Unlock, Malformed };
    Kind kind = Kind::Malformed;
    Pair pair{};
};
ControlLine parse_control_line(std::string_view line, bool lock);

// Where the server's accepted lines go: the sender feeds the arbitration's
// choice to the schedule.
class ControlSink {
public:
    virtual ~ControlSink() = default;
    // The arbitration said a on source s's line (a command p read at
    // read_ns when a is Drive).
    virtual void act(Arbiter::Action a, std::size_t s, Pair p, int64_t read_ns) = 0;
};

class ControlServer {
public:
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr std::size_t kMaxLine = 256;        // bytes, with the '\n'
    static constexpr std::size_t kReadPerTurn = 4096;    // per connection per turn
    static constexpr std::size_t kMaxUnsent = 4096;      // state lines waiting for a client
    static constexpr int64_t kStuckNs = 5000000000;      // a client that takes nothing this long goes
    static constexpr int64_t kFirstLineNs = 5000000000;  // for "source NAME" to come

    ControlServer(Arbiter &arb, bool quiet) : arb_(arb), quiet_(quiet) {}
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Makes the socket at path, mode 0660, its group group (a name) or,
    // when that is empty, the group of device. False, with the cause
    // reported, when it cannot.
    bool open(const std::string &path, const std::string &group, const std::string &device);

    // The descriptors to wait on, appended to fds; service() takes the same
    // range back.
    void add_fds(std::vector<pollfd> &fds) const;
    void service(const pollfd *fds, std::size_t count, int64_t now_ns, ControlSink &sink);

    // Writes a state line to each client whose state changed, or that has
    // had none for a second; force writes one to every client.
    void publish(const CarView &car, int64_t now_ns, bool force = false);
    // When publish() is next due (a second after a client's last line).
    int64_t next_due() const;
    // Tries once more to hand each client what it has not taken yet.
    void flush_all();

private:
    struct Client {
        int fd = -1;
        std::size_t source = Arbiter::kNone; // kNone until "source NAME"
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string in;
        bool too_long = false;
        std::string out;
        std::string key;
        uint64_t seq = 0;
        int64_t last_line_ns = 0;
        int64_t stuck_since_ns = -1;
        bool closing = false; // close once out is sent (a refusal)
        bool dead = false;
    };
    void accept_clients(int64_t now_ns);
    void read_client(Client &c, int64_t now_ns, ControlSink &sink);
    void handle_line(Client &c, std::string_view line, int64_t now_ns, ControlSink &sink, Pair &latest,
                     bool &has_latest);
    void send_out(Client &c, int64_t now_ns);
    void drop(Client &c, int64_t now_ns, ControlSink &sink, const char *why);
    void refuse(Client &c, const std::string &why);
    std::string peer(const Client &c) const;

    Arbiter &arb_;
    bool quiet_;
    int listen_fd_ = -1;
    std::string path_;
    dev_t path_dev_ = 0;
    ino_t path_ino_ = 0;
    std::vector<Client> clients_;
    const CarView *car_ = nullptr; // as publish() last saw it
};

} // namespace qel_tools

#endif
