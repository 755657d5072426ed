#pragma once
// Who owns a TCP socket on this machine: the kernel's socket tables looked up
// by both ends of the connection (IPv4, and IPv6 sockets on mapped addresses).
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace hub {

struct SocketInfo {
  unsigned state = 0;  // TCP state as the kernel numbers it
  uid_t uid = 0;
  // False while the connection is half open and once it is in time-wait (also
  // an abandoned one that is closing): the kernel lists those as root's.
  bool owner_known = false;
};

inline constexpr unsigned tcp_listen_state = 0x0A;

// The socket whose own end is `local` and whose peer is `remote`; a listening
// socket is found with a zero `remote`. Asks the kernel for that one socket
// (sock_diag), and reads /proc/net/tcp and tcp6 where that is not available.
// Nothing when no such socket is listed.
std::optional<SocketInfo> find_socket(const sockaddr_in& local, const sockaddr_in& remote);

// The same from /proc/net/tcp and tcp6 only.
std::optional<SocketInfo> find_socket_in_proc(const sockaddr_in& local, const sockaddr_in& remote);

// The owner of a connected socket with these ends, or nothing while it is not
// (yet) listed with its owner.
std::optional<uid_t> connected_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace hub
