#pragma once
// Single-instance guard on 127.0.0.1:3661, and the show-request channel from
// its listener thread to the window timer.
#include <atomic>
#include <memory>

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

// Claims the port, or asks the copy already listening to show its window.
InstanceGuardOutcome claim_single_instance();

}  // namespace hub
