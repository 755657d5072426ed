#pragma once
// The task runtime: 4 worker threads running coroutine tasks, and a separate
// pool for blocking work (files, child processes) so workers never block.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace hub {

// The note on GCC 12: it mishandles temporaries that live inside a co_await
// expression (lambdas with captures, copied handles, strings, braced lists
// of strings are destroyed twice or read after they are gone), and it
// corrupts coroutine parameters that a lambda inside the coroutine captures.
// So an awaited task is named first and then awaited (`auto t = f(...);
// co_await std::move(t);`), its arguments are built before that line, and
// lambdas that capture are made outside the coroutine (in a plain function,
// or through an initiation, as run_blocking and HttpClient::get do).
// (Task itself is declared in runtime/task.h.)

class TaskRuntime {
 public:
  static constexpr int worker_threads = 4;
  static constexpr int blocking_threads = 16;

  // When the workers start: at once, or at start_workers(). Tasks spawned
  // before then wait in the queue.
  enum class Workers { start_now, start_later };

  explicit TaskRuntime(Workers when = Workers::start_now);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }

  // Queues `job` for a blocking thread. After shutdown the job is dropped.
  template <class F>
  void post_blocking(F job) {
    auto shared = std::make_shared<F>(std::move(job));
    blocking_->post([shared] { (*shared)(); });
  }

  // Starts a detached task; nobody waits for it.
  void spawn(Task<void> task);

  // Starts the workers of a runtime made with Workers::start_later; does
  // nothing once they run or after shutdown.
  void start_workers();

  // Stops both pools and joins their threads; unfinished tasks are abandoned.
  void shutdown();
  // The same, waiting at most `limit` for the workers: one still inside a
  // step then (a reader that takes long) is abandoned and runs on, so the
  // runtime must outlive the process. True when every worker ended.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  class BlockingPool;
  // Without threads of its own: the workers attach to it.
  asio::thread_pool workers_{0};
  std::vector<std::thread> worker_threads_;
  std::shared_ptr<BlockingPool> blocking_pool_;
  struct BlockingPoolRef {
    std::shared_ptr<BlockingPool> pool;
    void post(std::function<void()> job);
  };
  std::unique_ptr<BlockingPoolRef> blocking_;
  std::mutex start_mutex_;
  bool stopped_ = false;
  bool workers_ended_ = true;
  std::mutex ended_mutex_;
  std::condition_variable worker_ended_;
  std::size_t ended_workers_ = 0;
};

// Runs `fn` on the runtime's blocking pool and resumes the caller on its
// own executor with the result; an exception `fn` throws is rethrown in the
// caller. (Not a coroutine itself: see the note on GCC 12 above.)
template <class F>
auto run_blocking(TaskRuntime& rt, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&rt](auto handler, F job) {
          auto caller = asio::get_associated_executor(handler);
          rt.post_blocking([caller, job = std::move(job), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              job();
            } catch (...) { error = std::current_exception(); }
            asio::post(caller, [handler = std::move(handler), error]() mutable { handler(error); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&rt](auto handler, F job) {
          auto caller = asio::get_associated_executor(handler);
          rt.post_blocking([caller, job = std::move(job), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            R value{};
            try {
              value = job();
            } catch (...) { error = std::current_exception(); }
            asio::post(caller, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              handler(error, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace hub
