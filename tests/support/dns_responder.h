#pragma once
// A name server of the tests' own on a loopback address, port 53, that
// answers every lookup after a delay, as a real resolver does: a name under
// `zone` is 127.0.0.1 (A; AAAA has no address), a name beginning with
// "missing" does not exist, and so does any name outside the zone. A child
// that is to use it gets a mount namespace of its own whose resolv.conf
// names it (see resolv_conf and use_private_resolver), so the machine's own
// resolver is never asked.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace hub::test {

class DnsResponder {
 public:
  // Binds a free address of 127.0.0.0/8 (needs the right to bind port 53).
  DnsResponder(std::string zone, std::chrono::milliseconds delay);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why it could not start, when !ok().
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // Writes a resolv.conf that names only this server.
  void write_resolv_conf(const std::filesystem::path& file) const;
  long queries() const { return queries_.load(); }

 private:
  void serve();

  std::string zone_;
  std::chrono::milliseconds delay_;
  std::string address_;
  std::string error_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<long> queries_{0};
  std::thread thread_;
};

// In a child, before any lookup and before any other thread starts: a mount
// namespace of its own in which /etc/resolv.conf is `resolv_conf`. False
// (with the reason in `error`) when that cannot be done or does not hold.
bool use_private_resolver(const std::filesystem::path& resolv_conf, std::string& error);

}  // namespace hub::test
