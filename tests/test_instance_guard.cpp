// The single-instance listener on the wire, with well-behaved and bad peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "guard_client.h"
#include "platform/instance_guard.h"

namespace hub {
namespace {

using test::exchange;

struct Listener {
  std::uint16_t port = test::free_port();
  InstanceGuardOutcome guard = claim_single_instance_on(port);
};

TEST(InstanceGuard, ClaimsAFreePort) {
  Listener l;
  EXPECT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  ASSERT_TRUE(l.guard.requests);
  EXPECT_EQ(l.guard.requests->take_all(), 0);
}

TEST(InstanceGuard, WireCases) {
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  struct Case {
    std::string request;
    bool half_close;
    std::string answer;
    int requests;
  } cases[] = {
      {"show\n", false, "ok\n", 1},
      {"  show  \r\n", false, "ok\n", 1},
      {"\tshow\r\n", false, "ok\n", 1},
      {"show", true, "ok\n", 1},           // end of stream ends the line
      {"show\nshow\n", false, "ok\n", 1},  // one request per connection
      {"SHOW\n", false, "", 0},
      {"Show\n", false, "", 0},
      {"show me\n", false, "", 0},
      {"\n", false, "", 0},
      {"", true, "", 0},
      {"sh\xffow\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = exchange(l.port, c.request, c.half_close);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(l.guard.requests->take_all(), c.requests);
  }
}

TEST(InstanceGuard, SeveralRequestsWaitTogether) {
  Listener l;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(l.port, "show\n"), "ok\n");
  EXPECT_EQ(l.guard.requests->take_all(), 3);
  EXPECT_EQ(l.guard.requests->take_all(), 0);
}

TEST(InstanceGuard, SecondClaimHandsOver) {
  Listener l;
  auto second = claim_single_instance_on(l.port);
  EXPECT_EQ(second.kind, InstanceGuardOutcome::HandedOver);
  EXPECT_EQ(l.guard.requests->take_all(), 1);
  EXPECT_EQ(second.requests->take_all(), 0);
}

TEST(InstanceGuard, PortHeldBySomethingSilentLeavesUsUnguarded) {
  auto port = test::free_port();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  auto outcome = claim_single_instance_on(port);  // connects, never answered
  EXPECT_EQ(outcome.kind, InstanceGuardOutcome::Unguarded);
  ::close(s);
}

// Each bad peer holds the listener at most once; the start after it is served.
TEST(InstanceGuard, BadPeersDoNotBlockTheNextStart) {
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  struct Peer {
    const char* name;
    void (*act)(int fd);
  } peers[] = {
      {"silent", [](int) { std::this_thread::sleep_for(std::chrono::seconds(4)); }},
      {"capitals", [](int fd) { ::send(fd, "SHOW\n", 5, MSG_NOSIGNAL); }},
      {"one megabyte",
       [](int fd) {
         std::string junk(1 << 20, 'x');
         size_t sent = 0;
         while (sent < junk.size()) {
           ssize_t n = ::send(fd, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
           if (n <= 0) break;
           sent += static_cast<size_t>(n);
         }
       }},
      {"dripping",
       [](int fd) {
         for (int i = 0; i < 12; ++i) {
           if (::send(fd, "s", 1, MSG_NOSIGNAL) != 1) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(400));
         }
       }},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    int fd = test::connect_to(l.port);
    ASSERT_GE(fd, 0);
    std::thread bad([&] { p.act(fd); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it be first in line
    EXPECT_EQ(exchange(l.port, "show\n"), "ok\n");
    bad.join();
    ::close(fd);
    EXPECT_EQ(l.guard.requests->take_all(), 1);
  }
}

TEST(InstanceGuard, PortFromTheEnvironment) {
#ifndef HUB_TEST_OVERRIDES
  GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{nullptr, 3661}, {"", 3661}, {"4100", 4100}, {"x12", 3661}, {"0", 3661}, {"70000", 3661}, {"12 ", 3661}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("VANTREL_HUB_INSTANCE_PORT", c.value, 1);
    else
      unsetenv("VANTREL_HUB_INSTANCE_PORT");
    EXPECT_EQ(instance_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VANTREL_HUB_INSTANCE_PORT");
}

TEST(InstanceGuard, TrimmedLine) {
  EXPECT_EQ(trimmed_line(" \t show\r\n"), "show");
  EXPECT_EQ(trimmed_line(""), "");
  EXPECT_EQ(trimmed_line("\xc3"), std::nullopt);
}

}  // namespace
}  // namespace hub
