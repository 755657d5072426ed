#pragma once
// A one-shot completion: the waiting task wakes when the sender completes it
// or when the last holder of the sender lets go of it without completing, so
// a message that is dropped unrun can never keep a task waiting.
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/task.h"

namespace hub {

class OneShot {
 public:
  struct State {
    std::mutex mutex;
    bool done = false;
    std::function<void()> waiter;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { complete(); }
    void complete() {
      std::function<void()> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->done) return;
        state_->done = true;
        w = std::move(state_->waiter);
      }
      if (w) w();
    }

   private:
    std::shared_ptr<State> state_;
  };

  OneShot() : state_(std::make_shared<State>()) {}
  std::shared_ptr<Sender> sender() const { return std::make_shared<Sender>(state_); }

  // Resumes the caller on its own executor once completed.
  Task<void> wait() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hub
