#include "platform/instance_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/socket_owner.h"
#include "runtime/logging.h"

namespace hub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* port_env_var = "VANTREL_HUB_INSTANCE_PORT";
// As deep as the system allows: when the queue of connections not yet
// accepted is full, the kernel drops a new connection's first packet and the
// client tries again only after a second, past a second start's connect limit.
constexpr int backlog = SOMAXCONN;
// A request is "show\n"; anything much longer is not one.
constexpr size_t max_line = 64;
constexpr std::chrono::milliseconds connect_limit{1000};
constexpr std::chrono::milliseconds answer_limit{2000};
constexpr std::chrono::milliseconds request_limit{2000};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// ---- reading a line ---------------------------------------------------------

// Reads up to and including the first line feed, or to the end of the stream,
// within one deadline for the whole line. Fails on a timeout, an error or a
// line longer than max_line.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string bytes;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[max_line];
    ssize_t n = ::recv(fd, buf, max_line - bytes.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.back() == '\n' || bytes.find('\n') != std::string::npos) { return bytes.substr(0, bytes.find('\n') + 1); }
    if (bytes.size() >= max_line) return std::nullopt;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ---- listener ---------------------------------------------------------------
// One thread serves every connection at once from one poll loop, so a peer
// that connects and stays silent (or sends a byte now and then) holds only its
// own connection, for its own 2 s, and never the next start's.

// Connections served at the same time; when all are taken, the oldest makes
// room for a new one. A start sends its line at once and is answered within
// the loop turn that reads it, so only stalling peers are ever that old.
constexpr size_t max_connections = 256;
// A peer not listed with its owner yet is looked up again this often, until
// its deadline.
constexpr std::chrono::milliseconds owner_retry{10};
// After running out of descriptors, accepting waits this long.
constexpr std::chrono::milliseconds accept_pause{100};

struct Connection {
  Fd fd;
  sockaddr_in peer{};
  Clock::time_point deadline;
  Clock::time_point next_lookup;
  std::string bytes;                // at most max_line
  std::optional<std::string> line;  // the request line, once read
  std::optional<bool> same_user;    // the owner check, once decided
  bool done = false;
};

class Listener {
 public:
  Listener(Fd socket, std::uint16_t port, std::shared_ptr<ShowRequestChannel> requests)
      : socket_(std::move(socket)), port_(port), requests_(std::move(requests)) {}

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    for (;;) {
      auto now = Clock::now();
      const bool accepting = now >= accept_paused_until_;
      polled.clear();
      polled.push_back({socket_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      // A connection whose line is read is not watched: a peer that has gone
      // would wake the loop until its owner is known.
      for (auto& c : connections_) polled.push_back({c.line ? -1 : c.fd.get(), POLLIN, 0});
      int rc = ::poll(polled.data(), polled.size(), wait_ms(now, accepting));
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(accept_pause);
      now = Clock::now();
      if (rc > 0) {
        for (size_t i = 0; i < connections_.size(); ++i)
          if (polled[i + 1].revents) read_from(connections_[i]);
        if (polled[0].revents & POLLIN) accept_all(now);
      }
      for (auto& c : connections_) settle(c, now);
      std::erase_if(connections_, [](const Connection& c) { return c.done; });
    }
  }

 private:
  // Until the nearest deadline or owner retry, or the end of an accept pause.
  int wait_ms(Clock::time_point now, bool accepting) const {
    auto until = Clock::time_point::max();
    if (!accepting) until = accept_paused_until_;
    for (const auto& c : connections_) {
      until = std::min(until, c.deadline);
      if (!c.same_user) until = std::min(until, c.next_lookup);
    }
    if (until == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
  }

  // At most a table's worth per turn, so the connections already held get
  // their turn under a flood.
  void accept_all(Clock::time_point now) {
    for (size_t accepted = 0; accepted < max_connections; ++accepted) {
      int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_paused_until_ = now + accept_pause;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Connection c;
      c.fd = Fd(fd);
      socklen_t len = sizeof c.peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&c.peer), &len) != 0 || c.peer.sin_family != AF_INET) continue;
      c.deadline = now + request_limit;
      c.next_lookup = now;
      std::erase_if(connections_, [](const Connection& o) { return o.done; });
      if (connections_.size() >= max_connections) connections_.erase(connections_.begin());
      // The request is often there already: then it is answered at once and
      // never takes a place in the table.
      connections_.push_back(std::move(c));
      read_from(connections_.back());
      settle(connections_.back(), now);
    }
  }

  // Reads up to and including the first line feed, or to the end of the
  // stream; more than max_line bytes without one is not a request.
  void read_from(Connection& c) {
    if (c.line || c.done) return;
    char buf[max_line];
    ssize_t n = ::recv(c.fd.get(), buf, max_line - c.bytes.size(), 0);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      return;
    }
    if (n == 0) {
      c.line = std::move(c.bytes);
      return;
    }
    c.bytes.append(buf, static_cast<size_t>(n));
    if (auto end = c.bytes.find('\n'); end != std::string::npos) c.line = c.bytes.substr(0, end + 1);
    else if (c.bytes.size() >= max_line) c.done = true;
  }

  void settle(Connection& c, Clock::time_point now) {
    if (c.done) return;
    // Only a start of the same user may bring our window up.
    if (!c.same_user && now >= c.next_lookup) {
      if (auto owner = connected_socket_owner(c.peer, loopback(port_))) c.same_user = *owner == ::geteuid();
      else c.next_lookup = now + owner_retry;
    }
    if (c.same_user == false) {
      c.done = true;
    } else if (c.same_user == true && c.line) {
      c.done = true;
      auto text = trimmed_line(*c.line);
      if (!text || *text != "show") return;
      requests_->send();
      // Three bytes into a connection that has never been written to fit at once.
      (void)::send(c.fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (now >= c.deadline) {
      c.done = true;
    }
  }

  Fd socket_;
  std::uint16_t port_;
  std::shared_ptr<ShowRequestChannel> requests_;
  std::vector<Connection> connections_;  // in the order they were accepted
  Clock::time_point accept_paused_until_{};
};

Fd try_listen(std::uint16_t port) {
  // Not blocking: the listener accepts between serving connections.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fd();
  // Address reuse lets a restart claim the port while old connections
  // linger; port reuse is never set, as it would let a second copy bind too.
  int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Fd();
  auto addr = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  if (::listen(s.get(), backlog) != 0) return Fd();
  return s;
}

// ---- client -----------------------------------------------------------------

Fd connect_with_limit(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fd();
  auto addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fd();
    auto deadline = Clock::now() + connect_limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fd();
      pollfd p{s.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return Fd();
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd();
  }
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fd();
  return s;
}

// The owner of the far end of our connection: the accepted socket, which
// belongs to whoever listens. Right after connecting the listener's side may
// not be listed yet; then the listening socket's entry answers.
std::optional<uid_t> listener_side_owner(int fd, std::uint16_t port) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET)
    return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto uid = connected_socket_owner(loopback(port), self)) return uid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  auto listener = find_socket(loopback(port), nobody);
  if (!listener || listener->state != tcp_listen_state) return std::nullopt;
  return listener->uid;
}

bool ask_to_show(std::uint16_t port) {
  Fd s = connect_with_limit(port);
  if (!s.valid()) return false;
  set_timeout(s.get(), SO_RCVTIMEO, answer_limit);
  set_timeout(s.get(), SO_SNDTIMEO, answer_limit);
  // Never hand over to a program of another user holding the port.
  auto owner = listener_side_owner(s.get(), port);
  if (!owner || *owner != ::geteuid()) return false;
  if (!send_all(s.get(), "show\n")) return false;
  // The answer gets one deadline in all, like a request on the other side.
  auto bytes = read_line(s.get(), Clock::now() + answer_limit);
  if (!bytes || bytes->empty()) return false;
  auto text = trimmed_line(*bytes);
  return text && *text == "ok";
}

}  // namespace

std::optional<std::string> trimmed_line(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(trim_ascii_space(bytes));
}

std::uint16_t instance_port() {
#ifndef HUB_TEST_OVERRIDES
  return default_instance_port;
#endif
  const char* v = std::getenv(port_env_var);
  if (!v || !*v) return default_instance_port;
  unsigned value = 0;
  std::string_view s(v);
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value == 0 || value > 0xFFFF) return default_instance_port;
  return static_cast<std::uint16_t>(value);
}

InstanceGuardOutcome claim_single_instance() { return claim_single_instance_on(instance_port()); }

namespace {

bool start_listener_thread(Fd socket, std::uint16_t port, std::shared_ptr<ShowRequestChannel> requests) {
  try {
    std::thread([socket = std::move(socket), port, requests = std::move(requests)]() mutable {
      pthread_setname_np(pthread_self(), "hub-instance");
      run_guarded("instance listener", [&] { Listener(std::move(socket), port, std::move(requests)).run(); });
    }).detach();
    return true;
  } catch (const std::system_error&) { return false; }
}

}  // namespace

InstanceGuardOutcome claim_single_instance_on(std::uint16_t port) {
  auto requests = std::make_shared<ShowRequestChannel>();
  if (Fd socket = try_listen(port); socket.valid()) {
    if (!start_listener_thread(std::move(socket), port, requests)) return {InstanceGuardOutcome::Unguarded, requests};
    return {InstanceGuardOutcome::Guarded, requests};
  }
  if (ask_to_show(port)) {
    HUB_INFO(log::shell_target, "another Vantrel Hub is running; asked it to show its window");
    return {InstanceGuardOutcome::HandedOver, requests};
  }
  return {InstanceGuardOutcome::Unguarded, requests};
}

}  // namespace hub
