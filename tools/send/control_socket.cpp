// SPDX-License-Identifier: MIT
#include "control_socket.h"

#include "tool_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qel_tools {

namespace {

// Serves a Unix stream socket where a client names one declared source or lock in its first line,
// sends commands after it and gets JSON state lines back. add_fds() lists the descriptors to poll
// and service() matches the results by position, so the client list must not change between the
// two. Lines pass from read_client() through handle_line() to the Arbiter, and the Action it
// returns goes to the sink. publish() sends state lines and keeps the CarView that a newly named
// client's first line is made from. Clients that end are marked dead and erased only at the end of
// service(), which keeps references valid during its loop.
void append_json_string(std::string &out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
}

void append_name(std::string &out, const Arbiter &arb, std::size_t s) {
    if (s == Arbiter::kNone) {
        out += "null";
    } else {
        append_json_string(out, arb.decls()[s].name);
    }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view line) {
    // One carriage return goes first, then the blanks: "lock \r" becomes "lock", but in "lock\r "
    // the carriage return stays. The result is a view into the caller's text and must not outlive
    // it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

} // namespace

std::string error_line(std::string_view what) {
    std::string out = "{\"error\": ";
    append_json_string(out, what);
    out += "}\n";
    return out;
}

std::string state_line(const Arbiter &arb, const CarView &car, std::size_t s, int64_t now_ns, uint64_t seq,
                       std::string *key) {
    std::string out = "{\"line\": ";
    out += car.line_up ? "\"up\"" : "\"down\"";
    out += ", \"sent\": ";
    if (car.has_sent) {
        out += "[" + std::to_string(car.sent.first) + ", " + std::to_string(car.sent.second) + "]";
    } else {
        out += "null";
    }
    out += ", \"driver\": ";
    // This name comes from the frame last sent, not from arb.driver(), so it tells whose frame the
    // car has, while "stopped" and "you" tell what the arbiter holds now.
    append_name(out, arb, car.has_sent ? car.sent_by : Arbiter::kNone);
    out += ", \"stopped\": ";
    // A line that is down outranks the arbiter's own reason, even while a source counts as
    // driving.
    if (!car.line_up) {
        out += "\"line down\"";
    } else if (arb.driver() != Arbiter::kNone) {
        out += "null";
    } else {
        append_json_string(out, stop_reason_name(arb.stopped()));
    }
    out += ", \"lock\": ";
    append_name(out, arb, arb.engaged_lock(now_ns));
    const Arbiter::You you = arb.state_of(s, now_ns);
    out += ", \"you\": ";
    out += you == Arbiter::You::Driving ? "\"driving\"" : you == Arbiter::You::Masked ? "\"masked\"" : "\"idle\"";
    out += ", \"masked_by\": ";
    append_name(out, arb, you == Arbiter::You::Masked ? arb.masked_by(s, now_ns) : Arbiter::kNone);
    out += ", \"held_for\": ";
    append_name(out, arb, arb.held_for());
    out += ", \"source\": ";
    append_name(out, arb, s);
    out += ", \"priority\": " + std::to_string(arb.decls()[s].priority);
    out += ", \"delay_ms\": ";
    // A source beyond the end of delay_ms, or with a negative value there, has no delay to show
    // and gets null.
    if (s < car.delay_ms.size() && car.delay_ms[s] >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", car.delay_ms[s]);
        out += text;
    } else {
        out += "null";
    }
    // The key ends before age_ms, seq and t_ms. Those differ between lines even when nothing
    // happened, and publish() compares keys to tell a real change from time passing.
    if (key != nullptr) *key = out;
    out += ", \"age_ms\": ";
    out += car.has_sent ? std::to_string((now_ns - car.sent_ns) / 1000000) : std::string("null");
    out += ", \"seq\": " + std::to_string(seq);
    out += ", \"t_ms\": " + std::to_string((now_ns - car.start_ns) / 1000000);
    out += "}\n";
    return out;
}

// A line that matches nothing leaves r at its default kind. A lock's connection takes only its two
// words, so a pair sent there is not taken as a command.
ControlLine parse_control_line(std::string_view line, bool lock) {
    ControlLine r;
    const std::string_view word = trimmed(line);
    if (lock) {
        if (word == "lock") r.kind = ControlLine::Kind::Lock;
        if (word == "unlock") r.kind = ControlLine::Kind::Unlock;
        return r;
    }
    if (word == "release") {
        r.kind = ControlLine::Kind::Release;
        return r;
    }
    const InputLine parsed = parse_line(line, LineSyntax::Pair);
    if (parsed.kind == InputLine::Kind::Pair) {
        r.kind = ControlLine::Kind::Pair;
        r.pair = parsed.pair;
    }
    return r;
}

// Closing sends nothing, so output still queued for a client is lost unless flush_all() got it out
// before.
ControlServer::~ControlServer() {
    for (Client &c : clients_) {
        if (c.fd >= 0) close(c.fd);
    }
    if (listen_fd_ < 0) return;
    close(listen_fd_);
    // Only the socket we made: another qel-send may have taken the path.
    struct stat st {};
    if (file_status(path_.c_str(), st) && st.st_dev == path_dev_ && st.st_ino == path_ino_) unlink(path_.c_str());
}

bool ControlServer::open(const std::string &path, const std::string &group, const std::string &device) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator needs a byte too: where sun_path has 108 bytes, a path of 107 is taken and
    // one of 108 is refused. The copy below relies on this.
    if (path.size() >= sizeof addr.sun_path) {
        report("cannot listen on %s: the path is longer than %zu bytes", path.c_str(), sizeof addr.sun_path - 1);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The value -1 stands for no group asked for. The name is looked up before anything at path is
    // touched, so an unknown group fails with nothing changed.
    gid_t gid = static_cast<gid_t>(-1);
    if (!group.empty()) {
        const struct group *g = getgrnam(group.c_str());
        if (g == nullptr) {
            report("cannot listen on %s: no group named %s", path.c_str(), group.c_str());
            return false;
        }
        gid = g->gr_gid;
    }

    // A socket left by a qel-send that is gone refuses connections: it is
    // replaced. Anything else at path is not ours to remove.
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link at path is refused as not a socket, even
    // if it points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            report("cannot listen on %s: it exists and is not a socket; refusing to replace it", path.c_str());
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            report_errno(errno, "cannot listen on %s", path.c_str());
            return false;
        }
        const int got = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        close(probe);
        if (got == 0) {
            report("cannot listen on %s: a running program listens there (another qel-send?)", path.c_str());
            return false;
        }
        if (err != ECONNREFUSED) {
            report_errno(err, "cannot listen on %s: cannot tell whether the socket there is in use", path.c_str());
            return false;
        }
        // ENOENT is fine here: the stale socket went away by itself since the probe.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            report_errno(errno, "cannot replace the stale socket %s", path.c_str());
            return false;
        }
        if (!quiet_) report("%s: replacing a socket left by a program that is gone", path.c_str());
    } else if (errno != ENOENT) {
        report_errno(errno, "cannot listen on %s", path.c_str());
        return false;
    }

    // Non-blocking, because accept_clients() calls accept4() until it fails and would otherwise
    // hang once the queue is empty.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        report_errno(errno, "cannot listen on %s", path.c_str());
        return false;
    }
    // Made under a name of its own first, with no access for others from the
    // start, then given its group, mode 0660 and its queue, and only then
    // renamed into place: a client finds either nothing at path or a socket
    // that takes its connection. Where that name would not fit, at path.
    sockaddr_un made = addr;
    // The process id keeps two programs starting at once off each other's temporary name: process
    // 42 makes PATH.42.new.
    const std::string temp = path + "." + std::to_string(getpid()) + ".new";
    // When temp does not fit, made stays a copy of addr. made_path then equals path and the rename
    // below is skipped.
    if (temp.size() < sizeof made.sun_path) std::memcpy(made.sun_path, temp.c_str(), temp.size() + 1);
    const std::string made_path = made.sun_path;
    // The mask leaves the new socket at most mode 0600. It belongs to the whole process, so it is
    // put back right after bind().
    const mode_t old_mask = umask(0177);
    const int bound = bind(listen_fd_, reinterpret_cast<const sockaddr *>(&made), sizeof made);
    const int bind_errno = errno;
    umask(old_mask);
    if (bound != 0) {
        report_errno(bind_errno, "cannot listen on %s", path.c_str());
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Set as soon as the file exists, so that the destructor can remove it if a later step fails.
    // Device and inode are noted under the temporary name and still match afterwards, since a
    // rename keeps both.
    path_ = made_path;
    if (file_status(made_path.c_str(), st)) {
        path_dev_ = st.st_dev;
        path_ino_ = st.st_ino;
    }
    bool owned = true;
    if (gid != static_cast<gid_t>(-1)) {
        // A uid of -1 leaves the owner as it is. A group that was asked for is a demand, so
        // failing to set it fails open().
        if (chown(made_path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
            report_errno(errno, "cannot give %s to group %s", path.c_str(), group.c_str());
            owned = false;
        }
    } else {
        struct stat dev {};
        if (file_status(device.c_str(), dev) && chown(made_path.c_str(), static_cast<uid_t>(-1), dev.st_gid) != 0) {
            // The device's group is the default, not a demand: say so and go on.
            const struct group *g = getgrgid(dev.st_gid);
            if (!quiet_) {
                report_errno(errno, "%s keeps its group: cannot give it to %s's group %s", path.c_str(), device.c_str(),
                             g != nullptr ? g->gr_name : std::to_string(dev.st_gid).c_str());
            }
        }
    }
    // The mode is widened only after the group is set; the other way round, the group the file was
    // made with would have access for a moment.
    if (owned && chmod(made_path.c_str(), 0660) != 0) {
        report_errno(errno, "cannot set the mode of %s", path.c_str());
        owned = false;
    }
    // Listening comes before the rename. A bound socket that does not listen yet refuses
    // connections, and another qel-send probing it at path would take it for a stale one and
    // remove it.
    if (owned && listen(listen_fd_, static_cast<int>(kMaxConnections)) != 0) {
        report_errno(errno, "cannot listen on %s", path.c_str());
        owned = false;
    }
    if (owned && made_path != path) {
        if (rename(made_path.c_str(), path.c_str()) != 0) {
            report_errno(errno, "cannot listen on %s", path.c_str());
            owned = false;
        } else {
            path_ = path;
        }
    }
    return owned; // on failure the destructor removes the socket
}

void ControlServer::add_fds(std::vector<pollfd> &fds) const {
    if (listen_fd_ < 0) return;
    // The listener comes first, so client i has entry i + 1; service() counts on that.
    fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (const Client &c : clients_) {
        // A closing client is no longer read, but poll() reports a hangup or error even when no
        // events are asked for.
        short events = c.closing ? 0 : POLLIN;
        // Asked for only while output waits: a socket is nearly always writable, and poll() would
        // otherwise return at once each time.
        if (!c.out.empty()) events = static_cast<short>(events | POLLOUT);
        fds.push_back(pollfd{c.fd, events, 0});
    }
}

std::string ControlServer::peer(const Client &c) const {
    return "pid " + std::to_string(c.pid) + ", uid " + std::to_string(c.uid) + ", gid " + std::to_string(c.gid);
}

// Only queues the error and marks the client. send_out() ends the connection once the queue is
// empty, so the client can still read why it was refused.
void ControlServer::refuse(Client &c, const std::string &why) {
    c.out += error_line(why);
    c.closing = true;
    if (!quiet_) report("control: refused a connection (%s): %s", peer(c).c_str(), why.c_str());
}

void ControlServer::accept_clients(int64_t now_ns) {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return; // EAGAIN, or a client that went before we took it
        Client c;
        c.fd = fd;
        // Starts the time allowed for the first line, which publish() checks.
        c.last_line_ns = now_ns;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            c.pid = cred.pid;
            c.uid = cred.uid;
            c.gid = cred.gid;
        }
        // A small receive buffer bounds what a flood keeps waiting.
        const int rcv = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        std::size_t open_clients = 0;
        // Clients already closing do not count, so refused connections waiting for their error to
        // go out do not take a place from others.
        for (const Client &o : clients_) open_clients += o.closing ? 0 : 1;
        if (open_clients >= kMaxConnections) {
            refuse(c, "too many connections (at most " + std::to_string(kMaxConnections) + ")");
        }
        // A refused client joins the list too, as its error line goes out the same way as other
        // output. The push may move the whole vector, so no reference to a client may be kept
        // across this call.
        clients_.push_back(std::move(c));
        send_out(clients_.back(), now_ns);
    }
}

void ControlServer::service(const pollfd *fds, std::size_t count, int64_t now_ns, ControlSink &sink) {
    if (listen_fd_ < 0 || count == 0) return;
    // The clients first, each at most kReadPerTurn: a flood on one waits
    // its turn behind the others' lines.
    const std::size_t known = clients_.size();
    for (std::size_t i = 0; i < known && i + 1 < count; ++i) {
        Client &c = clients_[i];
        const short rev = fds[i + 1].revents;
        if (rev == 0 || c.dead) continue;
        if ((rev & POLLOUT) != 0) send_out(c, now_ns);
        // A hangup goes to read_client() as well: lines sent just before the close are still read,
        // one turn at a time, until recv() reports the end and drop() runs.
        if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0 && !c.closing) read_client(c, now_ns, sink);
        if ((rev & (POLLHUP | POLLERR)) != 0 && c.closing) c.dead = true;
    }
    if ((fds[0].revents & POLLIN) != 0) accept_clients(now_ns);
    for (std::size_t i = 0; i < clients_.size();) {
        if (clients_[i].dead) {
            close(clients_[i].fd);
            // The next client moves into place i, so i advances only when nothing was erased.
            clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void ControlServer::drop(Client &c, int64_t now_ns, ControlSink &sink, const char *why) {
    c.dead = true;
    // A client that never named a source has nothing to give back to the arbiter.
    if (c.source == Arbiter::kNone) return;
    const std::size_t s = c.source;
    c.source = Arbiter::kNone;
    // This also frees the name, so the same source can connect again. For a driver it returns
    // Stop, and the hold then waits for that source.
    const Arbiter::Action a = arb_.disconnected(s, now_ns);
    if (!quiet_) report("control: %s left (%s)%s", arb_.decls()[s].name.c_str(), peer(c).c_str(), why);
    // The pair is empty because disconnected() returns Stop or Nothing, never Drive.
    sink.act(a, s, Pair{}, now_ns);
}

void ControlServer::read_client(Client &c, int64_t now_ns, ControlSink &sink) {
    char chunk[kReadPerTurn];
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero is an orderly close, and other errors are treated the same way. An unfinished line left
    // in c.in is not carried out.
    if (n <= 0) {
        drop(c, now_ns, sink, "");
        return;
    }
    // Of the commands read together only the latest goes: the older ones
    // were already late. The lines between them keep their order.
    Pair latest{};
    bool has_latest = false;
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(n);
    while (at < size && !c.dead && !c.closing) {
        const void *nl = std::memchr(chunk + at, '\n', size - at);
        const std::size_t end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nl) - chunk) : size;
        if (!c.too_long) {
            // c.in never holds more than kMaxLine - 1 bytes, so this unsigned subtraction cannot
            // wrap.
            const std::size_t room = kMaxLine - 1 - c.in.size();
            if (end - at > room) {
                // The flag outlasts this read: the rest of the line is skipped, over several turns
                // if need be, until its newline brings a single error.
                c.too_long = true;
                c.in.clear();
            } else {
                c.in.append(chunk + at, end - at);
            }
        }
        // The unfinished line stays in c.in and goes on with the next read.
        if (nl == nullptr) break;
        at = end + 1;
        if (c.too_long) {
            c.too_long = false;
            c.out += error_line("line too long: at most " + std::to_string(kMaxLine) + " bytes with the newline");
            continue;
        }
        const std::string line = std::move(c.in);
        // A moved-from string has no promised content, so it is emptied before the next line is
        // gathered.
        c.in.clear();
        handle_line(c, line, now_ns, sink, latest, has_latest);
    }
    // Sends the last command not yet sent by handle_line(). From "1 2", "3 4", "release", "5 6"
    // read together, "1 2" is dropped, "3 4" goes before the release and "5 6" goes here.
    if (has_latest && c.source != Arbiter::kNone) {
        const Arbiter::Action a = arb_.command(c.source, now_ns);
        sink.act(a, c.source, latest, now_ns);
    }
    send_out(c, now_ns);
}

void ControlServer::handle_line(Client &c, std::string_view line, int64_t now_ns, ControlSink &sink, Pair &latest,
                                bool &has_latest) {
    if (c.source == Arbiter::kNone) {
        const std::string_view word = trimmed(line);
        // Seven characters take in the separator, so "source" alone or "sourceX" is refused. The
        // name is trimmed again, so several blanks before it do no harm.
        if (word.substr(0, 7) != "source " && word.substr(0, 7) != "source\t") {
            refuse(c, "the first line must be \"source NAME\", got \"" + shown_line(line) + "\"");
            return;
        }
        const std::string name(trimmed(word.substr(7)));
        const std::size_t s = arb_.find(name);
        if (s == Arbiter::kNone) {
            refuse(c, "no source or lock named \"" + shown_line(name) + "\" is declared");
            return;
        }
        // The arbiter keeps one state for each source, so a second connection under the same name
        // is turned away and the first stays.
        if (arb_.is_connected(s)) {
            refuse(c, "\"" + name + "\" is already connected");
            return;
        }
        c.source = s;
        arb_.connected(s);
        if (!quiet_) {
            report("control: %s %s connected (%s)", arb_.decls()[s].lock ? "lock" : "source", name.c_str(),
                   peer(c).c_str());
        }
        // The first state line goes at once, before anything else it sent.
        if (car_ != nullptr) {
            // Storing the key keeps the next publish() from repeating the same state. Before the
            // first publish() there is no CarView; the key then stays empty, and that publish()
            // sends the first line.
            c.out += state_line(arb_, *car_, s, now_ns, ++c.seq, &c.key);
            c.last_line_ns = now_ns;
        }
        return;
    }
    const bool is_lock = arb_.decls()[c.source].lock;
    const ControlLine parsed = parse_control_line(line, is_lock);
    if (parsed.kind == ControlLine::Kind::Pair) {
        // Only remembered here. It goes out when a release follows or when read_client() is done
        // with its chunk; a newer pair replaces it.
        latest = parsed.pair;
        has_latest = true;
        return;
    }
    const bool blank_line = trimmed(line).empty() || trimmed(line).front() == '#';
    if (parsed.kind == ControlLine::Kind::Malformed) {
        // Empty lines and lines starting with # are passed over without an answer.
        if (blank_line) return;
        // A malformed line costs an error but not the connection, and a command remembered before
        // it stays pending.
        c.out += error_line(std::string(is_lock ? "expected \"lock\" or \"unlock\"" :
                                                  "expected \"A B\" with A and B in 0..65535, or \"release\"") +
                            ", got \"" + shown_line(line) + "\"");
        return;
    }
    // A command read before a release goes before it.
    if (has_latest) {
        // Cleared so that read_client() does not send the same command again after the release,
        // which would let the source drive once more.
        has_latest = false;
        sink.act(arb_.command(c.source, now_ns), c.source, latest, now_ns);
    }
    Arbiter::Action a = Arbiter::Action::Nothing;
    switch (parsed.kind) {
    case ControlLine::Kind::Release:
        a = arb_.release(c.source, now_ns);
        break;
    case ControlLine::Kind::Lock:
        a = arb_.lock(c.source, now_ns);
        break;
    case ControlLine::Kind::Unlock:
        a = arb_.unlock(c.source, now_ns);
        break;
    case ControlLine::Kind::Pair:
    case ControlLine::Kind::Malformed:
        break;
    }
    // None of these three calls returns Drive, so the pair is empty.
    sink.act(a, c.source, Pair{}, now_ns);
}

void ControlServer::send_out(Client &c, int64_t now_ns) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return; without it SIGPIPE would by default
        // end the whole program.
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            // Only the bytes taken are removed, so a line sent in part goes on where it stopped.
            c.out.erase(0, static_cast<std::size_t>(n));
            c.stuck_since_ns = -1;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keeps the time of the first refused send, not the latest, since publish() measures
            // from it how long the client has taken nothing.
            if (c.stuck_since_ns < 0) c.stuck_since_ns = now_ns;
            return;
        }
        // The client is gone; its read side says so (and "left" is noted there).
        c.out.clear();
        // A closing client is not read any more, so no later read would end it.
        if (c.closing) c.dead = true;
        return;
    }
    if (c.closing) {
        // Reached only with an empty queue, so a refused client's error line was handed to the
        // kernel before the shutdown.
        shutdown(c.fd, SHUT_RDWR);
        c.dead = true;
    }
}

void ControlServer::publish(const CarView &car, int64_t now_ns, bool force) {
    // The address is kept, not a copy, so car must stay valid for as long as service() may run
    // after this.
    car_ = &car;
    for (Client &c : clients_) {
        // A connection that never names its source gives its place back.
        if (!c.dead && !c.closing && c.source == Arbiter::kNone && now_ns - c.last_line_ns >= kFirstLineNs) {
            // last_line_ns still holds the time of accept here, as it moves on only once a source
            // is named.
            refuse(c, "no \"source NAME\" line within " + std::to_string(kFirstLineNs / 1000000000) + " s");
            send_out(c, now_ns);
        }
        if (c.dead || c.closing || c.source == Arbiter::kNone) continue;
        std::string key;
        // Made with the next number, but c.seq goes up only when the line is queued, so lines
        // skipped or dropped leave no gap in the numbers.
        const std::string line = state_line(arb_, car, c.source, now_ns, c.seq + 1, &key);
        // An unchanged state is still sent once a second, so a client can tell a quiet server from
        // a dead one.
        if (!force && key == c.key && now_ns - c.last_line_ns < 1000000000) continue;
        c.key = key;
        c.last_line_ns = now_ns;
        // What a client does not take is dropped; one that takes nothing
        // for long is let go, and never slows the car.
        if (c.out.size() >= kMaxUnsent) {
            // A full queue alone is not enough: sends must have been refused for longer than
            // kStuckNs with no byte taken since. The size is tested before a line is added, so the
            // queue may pass kMaxUnsent by what is added last.
            if (c.stuck_since_ns >= 0 && now_ns - c.stuck_since_ns > kStuckNs) {
                if (!quiet_) {
                    report("control: %s takes no state lines; closing its connection (%s)",
                           arb_.decls()[c.source].name.c_str(), peer(c).c_str());
                }
                shutdown(c.fd, SHUT_RDWR); // its read side ends it as a close
            }
            continue;
        }
        ++c.seq;
        c.out += line;
        send_out(c, now_ns);
    }
}

int64_t ControlServer::next_due() const {
    int64_t next = INT64_MAX;
    for (const Client &c : clients_) {
        if (c.closing) continue;
        // These are the two waits publish() tests: the first line of an unnamed client, and the
        // one-second repeat for a named one. INT64_MAX means that no client waits for anything.
        const int64_t due = c.last_line_ns + (c.source == Arbiter::kNone ? kFirstLineNs : 1000000000);
        if (due < next) next = due;
    }
    return next;
}

void ControlServer::flush_all() {
    for (Client &c : clients_) {
        // Sends what the sockets take now and does not wait for the rest. The time 0 would be
        // noted as the start of a stall, so this belongs after the last publish().
        if (c.fd >= 0 && !c.out.empty()) send_out(c, 0);
    }
}

} // namespace qel_tools
