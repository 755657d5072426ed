/*
 * Suspends the awaiting task until the OneShot completes, resuming it by a post to its own
 * executor, or at once if it has already completed.
 */
#include "runtime/one_shot.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace hub {

Task<void> OneShot::wait() const {
  auto state = state_;
  auto initiation = [state](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [ex, h] { asio::post(ex, [h] { (*h)(); }); };
    {
      std::lock_guard lock(state->mutex);
      // Checking and storing under one lock means a concurrent complete() either sees this waiter
      // or has already set done.
      if (!state->done) {
        state->waiter = std::move(resume);
        return;
      }
    }
    resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace hub
