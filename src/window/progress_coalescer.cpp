#include "window/progress_coalescer.h"

#include <QQuickWindow>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "window/main_window.h"

namespace hub {
namespace {

using Key = std::pair<int, std::string>;
using Clock = std::chrono::steady_clock;

// The window applies pending progress at most this often; fast enough for
// every frame, slow enough that progress never crowds out drawing.
constexpr auto flush_interval = std::chrono::milliseconds(8);

struct Pending {
  std::uint64_t sequence = 0;  // order among window messages
  float fraction = 0;
  std::function<void(TileRow&, float)> apply;
};

std::mutex g_mutex;
std::map<Key, Pending> g_pending;
bool g_flush_scheduled = false;
Clock::time_point g_last_flush;  // window thread only

// Frees the schedule when its message or timer is dropped unrun (no window,
// no event loop), so later progress schedules a flush again.
struct FlushGuard {
  bool ran = false;
  ~FlushGuard() {
    if (ran) return;
    std::lock_guard lock(g_mutex);
    g_flush_scheduled = false;
  }
};

void apply_all(MainWindow& window, std::vector<std::pair<Key, Pending>> due) {
  for (auto& [key, pending] : due)
    window.state().tiles()->update_row(TileRef{key.first, key.second},
                                       [&](TileRow& row) { pending.apply(row, pending.fraction); });
}

// Before any window message: apply the progress posted before it, so the
// message (say, "install done") is not undone by older progress.
void flush_before(MainWindow& window, std::uint64_t sequence) {
  std::vector<std::pair<Key, Pending>> due;
  {
    std::lock_guard lock(g_mutex);
    for (auto it = g_pending.begin(); it != g_pending.end();) {
      if (it->second.sequence < sequence) {
        due.emplace_back(it->first, std::move(it->second));
        it = g_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  apply_all(window, std::move(due));
}

void flush_all(MainWindow& window) {
  std::vector<std::pair<Key, Pending>> due;
  {
    std::lock_guard lock(g_mutex);
    for (auto& entry : g_pending) due.emplace_back(entry.first, std::move(entry.second));
    g_pending.clear();
    g_flush_scheduled = false;
  }
  g_last_flush = Clock::now();
  apply_all(window, std::move(due));
}

}  // namespace

void post_row_progress(const WindowHandle& handle, const TileRef& tile, float fraction,
                       std::function<void(TileRow&, float)> apply) {
  bool schedule = false;
  {
    std::lock_guard lock(g_mutex);
    Pending& slot = g_pending[Key(tile.position, tile.app_id)];
    slot.sequence = next_window_message_sequence();
    slot.fraction = fraction;
    slot.apply = std::move(apply);
    schedule = !g_flush_scheduled;
    g_flush_scheduled = true;
  }
  if (!schedule) return;
  auto guard = std::make_shared<FlushGuard>();
  post_window_message_unordered(handle, [guard, weak = handle.window](MainWindow& window) {
    static bool prelude_installed = false;
    if (!prelude_installed) {
      set_window_message_prelude(flush_before);
      prelude_installed = true;
    }
    auto since = Clock::now() - g_last_flush;
    auto wait = since >= flush_interval ? std::chrono::milliseconds(0)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(flush_interval - since);
    QTimer::singleShot(wait, window.window(), [guard, weak] {
      guard->ran = true;
      if (auto strong = weak.lock()) flush_all(*strong);
    });
  });
}

}  // namespace hub
