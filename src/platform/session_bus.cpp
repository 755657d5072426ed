#include "platform/session_bus.h"

#include <atomic>
#include <mutex>
#include <set>

#include "runtime/logging.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::session_bus";

struct BusRecord {
  std::mutex mutex;
  std::string current;         // the bus connected to last
  std::set<std::string> lost;  // buses whose loss is logged
};

BusRecord& record() {
  static auto* r = new BusRecord;  // a thread may still report at exit
  return *r;
}

}  // namespace

std::string fresh_bus_connection_name(std::string_view user) {
  static std::atomic<unsigned> counter{0};
  return "hub-" + std::string(user) + "-" + std::to_string(++counter);
}

void note_session_bus_connected(const std::string& bus_id) {
  BusRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (r.current == bus_id) return;
  const bool again = !r.lost.empty() && !r.lost.contains(bus_id);
  r.current = bus_id;
  if (again) HUB_INFO(log_target, "session bus: connected again");
}

void note_session_bus_lost(const std::string& bus_id) {
  BusRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.lost.insert(bus_id).second) return;
  HUB_WARN(log_target, "session bus: the connection was lost; connecting again when the bus answers");
}

}  // namespace hub
