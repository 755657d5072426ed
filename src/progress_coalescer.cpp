#include "progress_coalescer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "main_window.h"

namespace hub {
namespace {

using Key = std::pair<int, std::string>;

struct Pending {
  std::uint64_t generation = 0;  // the message in flight that will take it
  float fraction = 0;
  std::function<void(TileRow&, float)> apply;
};

std::mutex g_mutex;
std::map<Key, Pending> g_pending;
std::uint64_t g_next_generation = 1;

// Frees the slot when its message is dropped unrun (no window, no event
// loop), so later progress of the row is posted again.
struct SlotGuard {
  SlotGuard(Key k, std::uint64_t g) : key(std::move(k)), generation(g) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  Key key;
  std::uint64_t generation;
  ~SlotGuard() {
    std::lock_guard lock(g_mutex);
    auto it = g_pending.find(key);
    if (it != g_pending.end() && it->second.generation == generation) g_pending.erase(it);
  }
};

}  // namespace

void post_row_progress(const WindowHandle& handle, int position, const std::string& app_id, float fraction,
                       std::function<void(TileRow&, float)> apply) {
  Key key(position, app_id);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_mutex);
    auto [it, inserted] = g_pending.try_emplace(key);
    it->second.fraction = fraction;
    it->second.apply = std::move(apply);
    if (!inserted) return;  // a message for this row is already on its way
    generation = it->second.generation = g_next_generation++;
  }
  auto guard = std::make_shared<SlotGuard>(key, generation);
  post_window_message(handle, [guard](MainWindow& window) {
    Pending pending;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_pending.find(guard->key);
      if (it == g_pending.end() || it->second.generation != guard->generation) return;
      pending = std::move(it->second);
      g_pending.erase(it);
    }
    window.state().tiles()->update_row(guard->key.first, guard->key.second,
                                       [&](TileRow& row) { pending.apply(row, pending.fraction); });
  });
}

}  // namespace hub
