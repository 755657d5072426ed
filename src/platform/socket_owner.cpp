#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace hub {
namespace {

// The kernel's states for a connection that has no socket of its own yet.
constexpr unsigned tcp_syn_recv_state = 0x03;
constexpr unsigned tcp_time_wait_state = 0x06;
constexpr unsigned tcp_new_syn_recv_state = 0x0C;
// The timer a time-wait entry is listed with.
constexpr unsigned time_wait_timer = 3;

bool known_owner(unsigned state, unsigned timer) {
  return state != tcp_syn_recv_state && state != tcp_time_wait_state && state != tcp_new_syn_recv_state &&
         timer != time_wait_timer;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- sock_diag --------------------------------------------------------------
// One request for one socket: the kernel finds it by its two ends, the way it
// routes a packet, so a lookup never races with other sockets coming and going.

enum class Lookup { Found, Missing, Unavailable };

Lookup diag_find(const sockaddr_in& local, const sockaddr_in& remote, SocketInfo& out) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return Lookup::Unavailable;
  // The kernel answers while it takes the request; the limit only guards.
  timeval tv{0, 200'000};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = local.sin_port;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_src[0] = local.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return Lookup::Unavailable;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do { n = ::recv(nl.get(), buf, sizeof buf, 0); } while (n < 0 && errno == EINTR);
  if (n <= 0) return Lookup::Unavailable;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::Unavailable;
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return e->error == -ENOENT ? Lookup::Missing : Lookup::Unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // A connection that is not there makes the kernel fall back to a listener
    // on the same port: only the asked-for ends count.
    if (m->id.idiag_sport != local.sin_port || m->id.idiag_dport != remote.sin_port) return Lookup::Missing;
    out.state = m->idiag_state;
    out.uid = m->idiag_uid;
    out.owner_known = known_owner(m->idiag_state, m->idiag_timer);
    return Lookup::Found;
  }
  return Lookup::Unavailable;
}

// ---- /proc/net/tcp ------------------------------------------------------------
// The whole table as text; read in pieces, so an entry can be missed while
// others change.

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

}  // namespace

std::optional<SocketInfo> find_socket_in_proc(const sockaddr_in& local, const sockaddr_in& remote) {
  const bool listener = remote.sin_port == 0 && remote.sin_addr.s_addr == 0;
  std::optional<SocketInfo> found;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string sl, local_text, remote_text, st, queues, timer, retr, uid;
      if (!(words >> sl >> local_text >> remote_text >> st >> queues >> timer >> retr >> uid)) continue;
      std::uint32_t la = 0, ra = 0, state = 0, timer_kind = 0, owner = 0;
      std::uint16_t lp = 0, rp = 0;
      if (!parse_endpoint(local_text, la, lp) || !parse_endpoint(remote_text, ra, rp)) continue;
      if (!parse_hex(st, state) || timer.size() < 2 || !parse_hex(std::string_view(timer).substr(0, 2), timer_kind))
        continue;
      auto r = std::from_chars(uid.data(), uid.data() + uid.size(), owner, 10);
      if (r.ec != std::errc()) continue;
      if (lp != ntohs(local.sin_port) || rp != ntohs(remote.sin_port) || ra != remote.sin_addr.s_addr) continue;
      // A listener on every address also listens on loopback.
      if (la != local.sin_addr.s_addr && !(listener && la == 0)) continue;
      if (listener != (state == tcp_listen_state)) continue;
      SocketInfo info{state, static_cast<uid_t>(owner), known_owner(state, timer_kind)};
      // Entries may repeat while the table changes; the one with an owner wins.
      if (!found || (!found->owner_known && info.owner_known)) found = info;
    }
  }
  return found;
}

std::optional<SocketInfo> find_socket(const sockaddr_in& local, const sockaddr_in& remote) {
  SocketInfo info;
  switch (diag_find(local, remote, info)) {
    case Lookup::Found: return info;
    case Lookup::Missing: return std::nullopt;
    case Lookup::Unavailable: break;
  }
  return find_socket_in_proc(local, remote);
}

std::optional<uid_t> connected_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
  auto info = find_socket(local, remote);
  if (!info || !info->owner_known || info->state == tcp_listen_state) return std::nullopt;
  return info->uid;
}

}  // namespace hub
