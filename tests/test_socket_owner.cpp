// Socket owners from the kernel's tables: the direct lookup and the
// /proc/net/tcp reading agree on real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "guard_client.h"
#include "platform/socket_owner.h"

namespace hub {
namespace {

// The local address of a socket, read back from the kernel.
sockaddr_in own_end(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The peer address of a connected socket.
sockaddr_in far_end(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Binds to loopback with port zero, so the kernel chooses a free port. The constructor then reads
// the real address back into `address`.
struct Loopback {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  Loopback() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    address = own_end(listener);
  }
  ~Loopback() { ::close(listener); }
  std::uint16_t port() const { return ntohs(address.sin_port); }
};

using Finder = std::function<std::optional<SocketInfo>(const sockaddr_in&, const sockaddr_in&)>;
// Every check below runs once per lookup, the direct kernel query and the /proc/net/tcp parse,
// labelled by name for SCOPED_TRACE.
const std::pair<const char*, Finder> finders[] = {{"kernel", find_socket}, {"proc", find_socket_in_proc}};

TEST(SocketOwner, FindsBothEndsAndTheListener) {
  Loopback server;
  int client = test::connect_to(server.port());
  ASSERT_GE(client, 0);
  int accepted = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  for (const auto& [name, find] : finders) {
    SCOPED_TRACE(name);
    for (int fd : {client, accepted}) {
      // Each end is looked up by its own (local, remote) pair. Both belong to this process's
      // effective user and neither is the listener.
      auto info = find(own_end(fd), far_end(fd));
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->owner_known);
      EXPECT_EQ(info->uid, ::geteuid());
      EXPECT_NE(info->state, tcp_listen_state);
      EXPECT_EQ(connected_socket_owner(own_end(fd), far_end(fd)), ::geteuid());
    }
    // A zeroed remote with only the family set stands for "no peer", which is how the listening
    // socket is matched.
    sockaddr_in nobody{};
    nobody.sin_family = AF_INET;
    auto listening = find(server.address, nobody);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->state, tcp_listen_state);
    EXPECT_EQ(listening->uid, ::geteuid());
    // A connection that does not exist is not the listener on its port.
    sockaddr_in elsewhere = far_end(client);
    // XOR with 1 changes the port by one, for example 50001 becomes 50000. The result is a pair
    // with no connection, which must not fall back to the listener on the same local port.
    elsewhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(elsewhere.sin_port) ^ 1));
    EXPECT_FALSE(find(server.address, elsewhere));
    EXPECT_FALSE(connected_socket_owner(server.address, elsewhere));
  }
  ::close(accepted);
  ::close(client);
}

// A socket's owner is the user who made it. Needs root to connect as "nobody".
TEST(SocketOwner, AnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Loopback server;
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    // Groups and gid are dropped before uid, because after setuid the child could no longer change
    // its gid. Exit status 2 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int s = test::connect_to(server.port());
    char c;
    (void)!::read(hold[0], &c, 1);  // keeps the connection until the parent is done
    _exit(s >= 0 ? 0 : 3);
  }
  ::close(hold[0]);
  int accepted = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  for (const auto& [name, find] : finders) {
    SCOPED_TRACE(name);
    // From the server side the far end is the child's socket. Passing (far, own) looks up that
    // socket, which is owned by 65534.
    auto info = find(far_end(accepted), own_end(accepted));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->owner_known);
    EXPECT_EQ(info->uid, 65534u);
  }
  EXPECT_EQ(connected_socket_owner(far_end(accepted), own_end(accepted)), 65534u);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not connect as nobody";
  ::close(accepted);
}

// A connection whose side closed first waits in time-wait, listed as root's:
// its owner is unknown rather than root.
TEST(SocketOwner, TimeWaitHasNoOwner) {
  Loopback server;
  int client = test::connect_to(server.port());
  ASSERT_GE(client, 0);
  int accepted = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in local = own_end(client), remote = far_end(client);
  ::close(client);
  char c;
  ASSERT_EQ(::recv(accepted, &c, 1, 0), 0);
  ::close(accepted);
  for (const auto& [name, find] : finders) {
    SCOPED_TRACE(name);
    auto info = find(local, remote);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->owner_known);
  }
  EXPECT_FALSE(connected_socket_owner(local, remote));
}

}  // namespace
}  // namespace hub
