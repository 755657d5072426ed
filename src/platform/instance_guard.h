#pragma once
// Single-instance guard on 127.0.0.1:3661, and the show-request channel from
// its listener thread to the window timer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// Messages carry no data: the count of pending show requests is enough.
class ShowRequestChannel {
 public:
  void send() { pending_.fetch_add(1, std::memory_order_relaxed); }
  // Takes every pending request without waiting; returns how many there were.
  int take_all() { return pending_.exchange(0, std::memory_order_relaxed); }

 private:
  std::atomic<int> pending_{0};
};

struct InstanceGuardOutcome {
  enum Kind { HandedOver, Guarded, Unguarded } kind = Unguarded;
  std::shared_ptr<ShowRequestChannel> requests;  // the receiving end
};

inline constexpr std::uint16_t default_instance_port = 3661;

// The guard's port: 3661. A test build (HUB_TEST_OVERRIDES) takes
// VANTREL_HUB_INSTANCE_PORT when it is set to a port number, so tests can
// run beside a real copy.
std::uint16_t instance_port();

// Claims the port, or asks the copy already listening to show its window.
// A claim's listener runs from here on, so a later start is answered while
// this copy is still starting; its requests wait for the window timer.
InstanceGuardOutcome claim_single_instance();
InstanceGuardOutcome claim_single_instance_on(std::uint16_t port);

// The line without space, tab, CR or LF at either end (no other white space
// is trimmed), or nothing when the bytes are not valid UTF-8.
std::optional<std::string> trimmed_line(std::string_view bytes);

}  // namespace hub
