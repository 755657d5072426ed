/*
 * Runs the test name server on a thread of its own. The constructor opens a UDP socket, binds it
 * to port 53 of a random loopback address and starts serve, which the destructor stops through
 * stop_pipe_. serve parses each query, builds the answer at once and queues it until delay_ has
 * passed. use_private_resolver runs in a child and gives it a mount namespace where
 * /etc/resolv.conf is the file that write_resolv_conf wrote.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace hub::test {

namespace {

// The question's name in lower case and where the question ends, or false.
bool read_question(const unsigned char* p, size_t n, std::string& name, size_t& end) {
  size_t i = 12;
  name.clear();
  while (i < n && p[i] != 0) {
    const size_t len = p[i];
    // Requires at least one byte after the label, where the next length or the root label sits.
    if (len > 63 || i + 1 + len >= n) return false;
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(p[i + 1 + k]));
    i += 1 + len;
  }
  // After the root byte come two bytes of type and two of class, so five bytes from `i` must
  // exist.
  if (i + 5 > n) return false;
  end = i + 5;  // the root label, type and class
  return true;
}

}  // namespace

DnsResponder::DnsResponder(std::string zone, std::chrono::milliseconds delay) : zone_(std::move(zone)), delay_(delay) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Room for every query of a few hundred lookups that arrive together.
  const int room = 16 << 20;
  // SO_RCVBUFFORCE may go past the system limit but needs privilege; the fallback is capped by
  // that limit.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // Another run may hold port 53 on one address: try others of the range.
  std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  int bind_error = 0;
  for (int attempt = 0; attempt < 32; ++attempt) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    // Picks 127.x.y.53 with x and y in 2..251: draws of 0 and 5 give 127.2.7.53.
    const unsigned host = 0x7f000000u | ((random() % 250 + 2) << 16) | ((random() % 250 + 2) << 8) | 53;
    at.sin_addr.s_addr = htonl(host);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      char text[INET_ADDRSTRLEN];
      address_ = ::inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
      break;
    }
    bind_error = errno;
  }
  // ok() turns false; the message carries the last bind error when every attempt failed.
  if (address_.empty() || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    error_ =
        std::string("cannot bind a loopback address at port 53: ") + std::strerror(bind_error ? bind_error : errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Started only once the socket and pipe exist; the destructor joins only a started thread.
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
  }
  // Descriptors close after the join, so serve never reads a closed one.
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void DnsResponder::write_resolv_conf(const std::filesystem::path& file) const {
  std::ofstream out(file);
  // A query lost on a busy machine is asked again soon.
  out << "nameserver " << address_ << "\noptions timeout:2 attempts:5\n";
}

void DnsResponder::serve() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<unsigned char> answer;
  };
  // Every entry waits the same delay_, so the front is always the one due first.
  std::deque<Pending> pending;  // in order of arrival, so in order of their due times
  unsigned char buf[512];
  for (;;) {
    int wait_ms = -1;
    if (!pending.empty()) {
      // Rounds up so poll does not wake before the front is due: 0.3 ms left waits 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // Datagrams longer than 512 bytes are cut to 512.
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      std::string name;
      size_t end = 0;
      if (n >= 12 && read_question(buf, static_cast<size_t>(n), name, end)) {
        ++queries_;
        const unsigned type = buf[end - 4] << 8 | buf[end - 3];
        // For zone "test.example", "a.test.example" is known, but "missing1.test.example" and
        // "otest.example" are not; only the query's name is lower-cased.
        const bool known = (name == zone_ || name.ends_with("." + zone_)) && name.rfind("missing", 0) != 0;
        const bool address = known && type == 1;  // A; any other type of a known name has no record
        // Keeps only the header and question, so the query's id in bytes 0-1 is kept and the
        // question count in bytes 4-5 is unchanged.
        std::vector<unsigned char> answer(buf, buf + end);
        answer[2] = 0x80 | (buf[2] & 0x01);  // a response, recursion desired as asked
        answer[3] = 0x80 | (known ? 0 : 3);  // recursion available; NXDOMAIN for an unknown name
        // The answer count becomes 0 or 1, and the authority and additional counts become 0.
        answer[6] = 0;
        answer[7] = address ? 1 : 0;
        for (int i = 8; i < 12; ++i) answer[i] = 0;
        if (address) {
          // A name pointer to offset 12, type A, class IN, a TTL of 60 and the 4-byte address
          // 127.0.0.1.
          const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
          answer.insert(answer.end(), std::begin(record), std::end(record));
        }
        pending.push_back({Clock::now() + delay_, from, std::move(answer)});
      }
    }
    // Sends every answer now due, including after a wait that ended with no query.
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Pending& p = pending.front();
      ::sendto(fd_, p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      pending.pop_front();
    }
  }
}

bool use_private_resolver(const std::filesystem::path& resolv_conf, std::string& error) {
  const auto fail = [&error](const char* step) {
    error = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  // Needs the right to create a mount namespace; later mounts affect only this process and its
  // children.
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  // Nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
  // Mounts the private file over /etc/resolv.conf.
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return fail("binding /etc/resolv.conf");
  std::ifstream ours(resolv_conf), seen("/etc/resolv.conf");
  std::stringstream a, b;
  a << ours.rdbuf();
  b << seen.rdbuf();
  // Reads both back to show the mount took effect; an empty private file also fails.
  if (a.str().empty() || a.str() != b.str()) {
    errno = EINVAL;
    return fail("/etc/resolv.conf does not read as the private one");
  }
  return true;
}

}  // namespace hub::test
