#include "runtime/quitting.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/processes.h"

namespace hub {
namespace {

struct Quit {
  std::mutex mutex;
  std::condition_variable work_ended;
  // Set under the lock, read also without it (by every chunk of a download).
  std::atomic<bool> begun{false};
  int unfinished = 0;
  std::vector<const std::function<void()>*> wakes;
};

Quit& quit_state() {
  static auto* state = new Quit;  // never destroyed: a blocking job may still end after exit began
  return *state;
}

}  // namespace

void begin_quit() {
  Quit& q = quit_state();
  std::lock_guard lock(q.mutex);
  if (q.begun) return;
  q.begun = true;
  // Under the lock, so a wake-up's owner that goes meanwhile waits for it.
  for (const auto* wake : q.wakes) (*wake)();
}

bool quitting() { return quit_state().begun.load(); }

QuitWake::QuitWake(std::function<void()> wake) : wake_(std::move(wake)) {
  Quit& q = quit_state();
  std::lock_guard lock(q.mutex);
  if (!q.begun) q.wakes.push_back(&wake_);
}

QuitWake::~QuitWake() {
  Quit& q = quit_state();
  std::lock_guard lock(q.mutex);
  std::erase(q.wakes, &wake_);
}

UnfinishedWork::UnfinishedWork() {
  Quit& q = quit_state();
  std::lock_guard lock(q.mutex);
  ++q.unfinished;
}

UnfinishedWork::~UnfinishedWork() {
  Quit& q = quit_state();
  {
    std::lock_guard lock(q.mutex);
    --q.unfinished;
  }
  q.work_ended.notify_all();
}

bool wind_down_tasks(std::chrono::milliseconds limit) {
  begin_quit();
  Quit& q = quit_state();
  std::unique_lock lock(q.mutex);
  if (q.work_ended.wait_for(lock, limit, [&] { return q.unfinished == 0; })) return true;
  // A child that does not end on SIGTERM keeps the work from tidying up.
  kill_running_children();
  return q.work_ended.wait_for(lock, tidy_up_after_kill, [&] { return q.unfinished == 0; });
}

}  // namespace hub
