#include "platform/instance_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logging.h"
#include "base/text.h"

namespace hub {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* port_env_var = "VANTREL_HUB_INSTANCE_PORT";
constexpr int backlog = 128;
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

// ---- socket owners ---------------------------------------------------------
// Loopback is shared by every user of the machine, so both sides check that
// the other end belongs to the same user. Linux lists each TCP socket with its
// owner in /proc/net/tcp (and /proc/net/tcp6 for IPv4-mapped sockets).

struct TcpEntry {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  uid_t uid = 0;
};

constexpr unsigned tcp_listen_state = 0x0A;

bool parse_hex(std::string_view s, std::uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:0E4D" (IPv4) or 32 hex digits and a port (IPv6); IPv6 addresses
// count only when they are IPv4-mapped or all zero.
bool parse_endpoint(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = text.substr(0, colon);
  std::uint32_t p = 0;
  if (!parse_hex(text.substr(colon + 1), p) || p > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(p);
  if (a.size() == 8) return parse_hex(a, addr);
  if (a.size() != 32) return false;
  std::uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    if (!parse_hex(a.substr(static_cast<size_t>(i) * 8, 8), w[i])) return false;
  if (w[0] || w[1]) return false;
  if (w[2] == 0 && w[3] == 0) {
    addr = 0;
    return true;
  }
  if (w[2] != htonl(0x0000FFFF)) return false;
  addr = w[3];
  return true;
}

std::vector<TcpEntry> read_tcp_table() {
  std::vector<TcpEntry> entries;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string sl, local, remote, st, queues, timer, retr, uid;
      if (!(words >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
      TcpEntry e;
      std::uint32_t state = 0, owner = 0;
      if (!parse_endpoint(local, e.local_addr, e.local_port)) continue;
      if (!parse_endpoint(remote, e.remote_addr, e.remote_port)) continue;
      if (!parse_hex(st, state)) continue;
      auto r = std::from_chars(uid.data(), uid.data() + uid.size(), owner, 10);
      if (r.ec != std::errc()) continue;
      e.state = state;
      e.uid = static_cast<uid_t>(owner);
      entries.push_back(e);
    }
  }
  return entries;
}

// Owner of the socket whose own end is `local` and whose peer is `remote`.
std::optional<uid_t> socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  for (const auto& e : read_tcp_table()) {
    if (e.state == tcp_listen_state) continue;
    if (e.local_addr == local.sin_addr.s_addr && e.local_port == ntohs(local.sin_port) &&
        e.remote_addr == remote.sin_addr.s_addr && e.remote_port == ntohs(remote.sin_port))
      return e.uid;
  }
  return std::nullopt;
}

// Owner of the socket listening on 127.0.0.1:port (or on every address).
std::optional<uid_t> listener_owner(std::uint16_t port) {
  for (const auto& e : read_tcp_table()) {
    if (e.state != tcp_listen_state || e.local_port != port) continue;
    if (e.local_addr == htonl(INADDR_LOOPBACK) || e.local_addr == 0) return e.uid;
  }
  return std::nullopt;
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
    if (bytes.back() == '\n' || bytes.find('\n') != std::string::npos) {
      return bytes.substr(0, bytes.find('\n') + 1);
    }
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

void serve_connection(int fd, std::uint16_t port, ShowRequestChannel& requests) {
  set_timeout(fd, SO_RCVTIMEO, request_limit);
  set_timeout(fd, SO_SNDTIMEO, request_limit);
  auto deadline = Clock::now() + request_limit;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return;
  // Only a start of the same user may bring our window up.
  auto owner = socket_owner(peer, loopback(port));
  if (!owner || *owner != ::geteuid()) return;
  auto line = read_line(fd, deadline);
  if (!line) return;
  auto text = trimmed_line(*line);
  if (!text || *text != "show") return;
  requests.send();
  (void)send_all(fd, "ok\n");
}

void instance_listener(Fd socket, std::uint16_t port, std::shared_ptr<ShowRequestChannel> requests) {
  for (;;) {
    int fd = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Fd conn(fd);
    serve_connection(conn.get(), port, *requests);
  }
}

Fd try_listen(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    if (auto uid = socket_owner(loopback(port), self)) return uid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return listener_owner(port);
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
  return trim_unicode(bytes);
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
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value == 0 || value > 0xFFFF)
    return default_instance_port;
  return static_cast<std::uint16_t>(value);
}

InstanceGuardOutcome claim_single_instance() { return claim_single_instance_on(instance_port()); }

InstanceGuardOutcome claim_single_instance_on(std::uint16_t port) {
  auto requests = std::make_shared<ShowRequestChannel>();
  if (Fd socket = try_listen(port); socket.valid()) {
    try {
      std::thread([socket = std::move(socket), port, requests]() mutable {
        pthread_setname_np(pthread_self(), "hub-instance");
        instance_listener(std::move(socket), port, std::move(requests));
      }).detach();
      return {InstanceGuardOutcome::Guarded, requests};
    } catch (const std::system_error&) {
      return {InstanceGuardOutcome::Unguarded, requests};
    }
  }
  if (ask_to_show(port)) {
    HUB_INFO(log::shell_target, "another Vantrel Hub is running; asked it to show its window");
    return {InstanceGuardOutcome::HandedOver, requests};
  }
  return {InstanceGuardOutcome::Unguarded, requests};
}

}  // namespace hub
