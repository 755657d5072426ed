// The single-instance listener on the wire, with well-behaved and bad peers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "guard_client.h"
#include "platform/instance_guard.h"

namespace hub {
namespace {

using test::exchange;

// Starts a connection without waiting for it (-1 on failure).
int start_connect(std::uint16_t port) {
  // Non-blocking, so hundreds of connects can be started in a row; EINPROGRESS counts as started,
  // and wait_connected or poll plus connected() later shows whether the handshake finished.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(s);
    return -1;
  }
  return s;
}

// Once a non-blocking connect makes the socket writable, SO_ERROR holds its outcome: zero means it
// connected, so a refused or reset connect reads as false.
bool connected(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Waits (bounded) until every socket has finished connecting; returns how many did.
size_t wait_connected(const std::vector<int>& fds, std::chrono::seconds limit) {
  // Each pass polls only the sockets not yet done and maps poll slots back through index. Any
  // event marks a socket done, but only one with no pending error is counted, so a failed connect
  // stops being polled without raising the count.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<bool> done(fds.size());
  size_t count = 0;
  while (count < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) {
        p.push_back({fds[i], POLLOUT, 0});
        index.push_back(i);
      }
    // The 100 ms timeout keeps the deadline check reachable when nothing changes; a poll error
    // also just loops.
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k].revents) {
        done[index[k]] = true;
        if (connected(p[k].fd)) ++count;
      }
  }
  return count;
}

// Room for `needed` more descriptors, raising the soft limit when it is lower.
bool room_for_descriptors(rlim_t needed) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= needed) return true;
  // The soft limit can rise only to the hard limit, and the capped value is still applied. With
  // needed 2048 and a hard limit of 1024, the soft limit becomes 1024 and the result is false.
  l.rlim_cur = std::min(needed, l.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur >= needed;
}

// Members initialize in declaration order, so the port is chosen before the claim uses it; each
// test gets its own guard on its own port.
struct Listener {
  std::uint16_t port = test::free_port();
  InstanceGuardOutcome guard = claim_single_instance_on(port);
};

TEST(InstanceGuard, ClaimsAFreePort) {
  Listener l;
  EXPECT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  ASSERT_TRUE(l.guard.requests);
  // take_all returns the requests collected since the last call and starts over, as
  // SeveralRequestsWaitTogether shows with 3 and then 0; a fresh claim reads 0.
  EXPECT_EQ(l.guard.requests->take_all(), 0);
}

TEST(InstanceGuard, WireCases) {
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  // Each case uses its own connection and checks both the reply and how many requests the guard
  // counted. half_close marks cases that end the request by end of stream rather than by a
  // newline.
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
      // Only space, tab, CR and LF are trimmed; other white space is text.
      {"\u00a0show\n", false, "", 0},
      {"\vshow\v\n", false, "", 0},
      {"\f\fshow\f\f\n", false, "", 0},
      {"\u0085show\n", false, "", 0},
      {"show\u3000\n", false, "", 0},
      {"\r\r\t show \t\r\n", false, "ok\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Draining take_all after each case keeps the counts per case; an empty answer with 0 requests
    // means the listener closed without replying.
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
  // The port is already guarded, so this claim should hand over. Its request lands on the first
  // guard, which counts one, while the second outcome counts none.
  auto second = claim_single_instance_on(l.port);
  EXPECT_EQ(second.kind, InstanceGuardOutcome::HandedOver);
  EXPECT_EQ(l.guard.requests->take_all(), 1);
  EXPECT_EQ(second.requests->take_all(), 0);
}

// A second start hands over only on "ok" with at most space, tab, CR and LF
// around it.
TEST(InstanceGuard, AnswersThatHandOver) {
  // Each case runs a one-shot fake listener that replies with the given text, to see which replies
  // the claiming side takes as a hand-over.
  const std::pair<std::string, InstanceGuardOutcome::Kind> cases[] = {
      {"ok\n", InstanceGuardOutcome::HandedOver},      {" \tok\r\n", InstanceGuardOutcome::HandedOver},
      {"ok", InstanceGuardOutcome::HandedOver},        {"\f\fok\f\f\n", InstanceGuardOutcome::Unguarded},
      {"\vok\n", InstanceGuardOutcome::Unguarded},     {"\u00a0ok\n", InstanceGuardOutcome::Unguarded},
      {"ok\u3000\n", InstanceGuardOutcome::Unguarded}, {"OK\n", InstanceGuardOutcome::Unguarded},
  };
  for (const auto& [answer, kind] : cases) {
    SCOPED_TRACE(answer);
    const auto port = test::free_port();
    const int s = test::listen_on(port);
    ASSERT_GE(s, 0);
    // The init-capture copies the string into the thread; structured bindings cannot be captured
    // by name before C++20.
    std::thread peer([s, answer = answer] {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return;
      // Up to five bytes, the length of "show\n", are read before answering, so the reply follows
      // the request; an early end of stream or an error also ends the read.
      char request[5];
      size_t got = 0;
      while (got < sizeof request) {
        const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    EXPECT_EQ(claim_single_instance_on(port).kind, kind);
    peer.join();
    ::close(s);
  }
}

TEST(InstanceGuard, PortHeldBySomethingSilentLeavesUsUnguarded) {
  auto port = test::free_port();
  // This socket listens but never accepts or answers, so no "ok" comes back and the claim must end
  // Unguarded rather than HandedOver.
  const int s = test::listen_on(port);
  ASSERT_GE(s, 0);
  auto outcome = claim_single_instance_on(port);  // connects, never answered
  EXPECT_EQ(outcome.kind, InstanceGuardOutcome::Unguarded);
  ::close(s);
}

// Each bad peer holds the listener at most once; the start after it is served.
TEST(InstanceGuard, BadPeersDoNotBlockTheNextStart) {
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  // Each bad peer connects first and acts on its own thread; a proper "show" must still get "ok".
  // The count expected afterwards is 1 each time, because "SHOW\n" and lines never finished are
  // not counted.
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
           // send may write only part; the loop advances by what was sent and stops on an error or
           // once the listener drops the connection.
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
    // p and fd are captured by reference; the join before the iteration ends keeps both alive for
    // the thread.
    std::thread bad([&] { p.act(fd); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it be first in line
    EXPECT_EQ(exchange(l.port, "show\n"), "ok\n");
    bad.join();
    ::close(fd);
    EXPECT_EQ(l.guard.requests->take_all(), 1);
  }
}

// A second start is answered while many peers hold connections open without
// sending a line: each connection waits on its own. More peers than the
// listener serves at once only push the oldest out.
TEST(InstanceGuard, HandsOverPastManySilentAndDrippingPeers) {
  // With 400 peers, both ends of each connection can be open in this process, which is more than a
  // common default soft limit allows.
  ASSERT_TRUE(room_for_descriptors(2048)) << "cannot raise the descriptor limit";
  for (int peers : {200, 400}) {
    SCOPED_TRACE(peers);
    Listener l;
    ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
    std::vector<int> fds;
    // A failed start yields -1, which is checked only after all connects are under way.
    for (int i = 0; i < peers; ++i) fds.push_back(start_connect(l.port));
    for (int fd : fds) ASSERT_GE(fd, 0);
    EXPECT_EQ(wait_connected(fds, std::chrono::seconds(60)), fds.size());
    // Every other peer sends a byte of "show" now and then, never a whole line.
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      while (!stop) {
        // Odd-indexed peers get one byte per round, about every 300 ms (five 60 ms sleeps). stop
        // is checked between sleeps, so join returns within about 60 ms.
        for (size_t i = 1; i < fds.size(); i += 2) (void)::send(fds[i], "s", 1, MSG_NOSIGNAL);
        for (int k = 0; k < 5 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    });
    auto started = std::chrono::steady_clock::now();
    auto second = claim_single_instance_on(l.port);
    // The time is only printed; the test asserts the outcome and the single counted request.
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    stop = true;
    drip.join();
    // Peers are closed only after the claim, so they hold their connections for the whole
    // hand-over.
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(second.kind, InstanceGuardOutcome::HandedOver);
    EXPECT_EQ(l.guard.requests->take_all(), 1);
    std::printf("hand-over past %d silent or dripping peers: %.1f ms\n", peers, took);
  }
}

// Many starts at once, connections opening and closing all the while: every
// one is answered.
TEST(InstanceGuard, BurstOfShowRequestsIsAllAnswered) {
  constexpr size_t burst = 1000;
  constexpr size_t in_flight = 100;
  ASSERT_TRUE(room_for_descriptors(1024)) << "cannot raise the descriptor limit";
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  struct Peer {
    int fd = -1;
    bool sent = false;
    std::string answer;
  };
  // At the top of each loop, started equals answered plus unanswered plus open.size(), and a
  // failed start is counted as unanswered at once.
  std::vector<Peer> open;
  size_t started = 0, answered = 0, unanswered = 0;
  auto start_next = [&] {
    Peer peer;
    peer.fd = start_connect(l.port);
    ++started;
    if (peer.fd < 0) ++unanswered;
    else open.push_back(std::move(peer));
  };
  while (started < in_flight) start_next();
  // Each peer sends "show\n" once connected and reads until the listener
  // closes; then the next peer starts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    // Poll for writable until the request is sent, then for readable to collect the reply.
    for (auto& peer : open) p.push_back({peer.fd, static_cast<short>(peer.sent ? POLLIN : POLLOUT), 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    std::vector<Peer> still_open;
    for (size_t k = 0; k < p.size(); ++k) {
      // open[k] matches p[k] because p was built from open in the same order.
      Peer& peer = open[k];
      bool done = false;
      if (!p[k].revents) {
      } else if (!peer.sent) {
        peer.sent = true;
        // The first event is the connect finishing. A failed connect or a short send ends the peer
        // with an empty answer, which counts as unanswered.
        done = !connected(peer.fd) || ::send(peer.fd, "show\n", 5, MSG_NOSIGNAL) != 5;
      } else {
        char buf[16];
        ssize_t n = ::recv(peer.fd, buf, sizeof buf, 0);
        if (n > 0) peer.answer.append(buf, static_cast<size_t>(n));
        else done = n == 0 || (errno != EAGAIN && errno != EINTR);
      }
      if (!done) {
        still_open.push_back(std::move(peer));
        continue;
      }
      // A peer counts as answered only if everything read before the close is exactly "ok\n".
      ++(peer.answer == "ok\n" ? answered : unanswered);
      ::close(peer.fd);
    }
    // Freed slots are refilled up to in_flight until burst connections have been started.
    open = std::move(still_open);
    while (started < burst && open.size() < in_flight) start_next();
  }
  for (auto& peer : open) ::close(peer.fd);
  EXPECT_EQ(answered, burst) << unanswered << " unanswered, " << open.size() << " still open";
  // The guard should count exactly one request for each answered connection.
  EXPECT_EQ(l.guard.requests->take_all(), static_cast<int>(answered));
  std::printf("burst of %zu \"show\" connections: %zu answered\n", burst, answered);
}

// Loopback is shared by every user: a "show" from another user's socket gets
// no answer and brings no window up. Needs root to connect as "nobody".
TEST(InstanceGuard, AnotherUsersRequestIsClosedUnanswered) {
  // Switching to another user's identity needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener l;
  ASSERT_EQ(l.guard.kind, InstanceGuardOutcome::Guarded);
  int out[2];
  // The pipe carries whatever the child receives back to the parent for checking.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Supplementary groups are dropped and the group is set while still root; after setuid the
    // process can no longer change them. Exit 2 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int s = test::connect_to(l.port);
    if (s < 0) _exit(3);
    (void)::send(s, "show\n", 5, MSG_NOSIGNAL);
    char buf[16];
    ssize_t n;
    pollfd p{s, POLLIN, 0};
    // The listener closes the connection unanswered; 6 s bounds a listener that never does.
    while (::poll(&p, 1, 6000) > 0 && (n = ::recv(s, buf, sizeof buf, 0)) > 0) (void)!::write(out[1], buf, n);
    // Exit 0 only if the socket is still readable after the loop, meaning a close or an error
    // ended it. A 6 s timeout leaves it unreadable and exits 4.
    _exit(::poll(&p, 1, 0) > 0 ? 0 : 4);
  }
  ::close(out[1]);
  // The parent closed its write end, so read sees end of file once the child exits.
  std::string answer;
  char buf[16];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the listener did not close the connection";
  EXPECT_EQ(answer, "");
  EXPECT_EQ(l.guard.requests->take_all(), 0);
}

TEST(InstanceGuard, PortFromTheEnvironment) {
#ifndef HUB_TEST_OVERRIDES
  // GTEST_SKIP returns from the test body, so the cases run only in builds defining the macro.
  GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{nullptr, 3661}, {"", 3661}, {"4100", 4100}, {"x12", 3661}, {"0", 3661}, {"70000", 3661}, {"12 ", 3661}};
  for (const auto& c : cases) {
    if (c.value) setenv("VANTREL_HUB_INSTANCE_PORT", c.value, 1);
    else unsetenv("VANTREL_HUB_INSTANCE_PORT");
    EXPECT_EQ(instance_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  // Unset at the end so later tests see the default port.
  unsetenv("VANTREL_HUB_INSTANCE_PORT");
}

TEST(InstanceGuard, TrimmedLine) {
  EXPECT_EQ(trimmed_line(" \t show\r\n"), "show");
  // Only space, tab, CR and LF are stripped from the ends, so a form feed or vertical tab on the
  // outside shields the inner spaces too.
  EXPECT_EQ(trimmed_line("\f show \v"), "\f show \v");
  EXPECT_EQ(trimmed_line("\u00a0show\u3000"), "\u00a0show\u3000");
  EXPECT_EQ(trimmed_line(""), "");
  // Some input yields no line at all: nullopt, unlike the empty string an empty input gives.
  EXPECT_EQ(trimmed_line("\xc3"), std::nullopt);
}

}  // namespace
}  // namespace hub
