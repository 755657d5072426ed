/*
 * Runs tasks on threads attached to workers_, and blocking jobs on a pool of detached threads that
 * grows on demand up to its maximum. Construction may defer start_workers. Shutdown stops the pool
 * and then the workers, joining them only if all ended within the limit and detaching them
 * otherwise. A later call returns the recorded outcome without stopping anything again.
 */
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/logging.h"

namespace hub {

// Threads for blocking work. They are detached: at shutdown a job that is
// still running (a child process that never exits, say) is abandoned rather
// than waited for.
class TaskRuntime::BlockingPool {
 public:
  explicit BlockingPool(int max_threads) : max_threads_(max_threads) {}

  static void post(const std::shared_ptr<BlockingPool>& self, std::function<void()> job) {
    std::unique_lock lock(self->mutex_);
    if (self->stopped_) return;
    self->jobs_.push_back(std::move(job));
    // A thread is added only when none is idle and the cap allows. Otherwise the job waits in the
    // queue: with a cap of 4 and 4 busy threads, it waits until one finishes.
    if (self->idle_ == 0 && self->threads_ < self->max_threads_) {
      ++self->threads_;
      std::thread([self] { self->run(); }).detach();
    } else {
      self->wake_.notify_one();
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Queued jobs are dropped and never run, while running ones go on in their detached threads.
    jobs_.clear();
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // idle_ counts the waiting threads so that post() knows whether one is free to take a job.
      wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (stopped_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded("blocking job", job);
      // The job is destroyed before relocking, so its captures are released outside the lock.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int max_threads_;
  int threads_ = 0;
  int idle_ = 0;
  bool stopped_ = false;
};

void TaskRuntime::BlockingPoolRef::post(std::function<void()> job) { BlockingPool::post(pool, std::move(job)); }

TaskRuntime::TaskRuntime(Workers when)
    : blocking_pool_(std::make_shared<BlockingPool>(blocking_threads)),
      blocking_(std::make_unique<BlockingPoolRef>(BlockingPoolRef{blocking_pool_})) {
  if (when == Workers::start_later) return;
  try {
    start_workers();
  } catch (...) {
    // If a worker thread cannot be created, the workers that did start are stopped and joined
    // before the error propagates.
    shutdown();
    throw;
  }
}

void TaskRuntime::start_workers() {
  std::lock_guard lock(start_mutex_);
  // Does nothing after shutdown, or when workers already run.
  if (stopped_ || !worker_threads_.empty()) return;
  worker_threads_.reserve(worker_threads);
  // The workers that did start serve the queue when a later one cannot.
  for (int i = 0; i < worker_threads; ++i)
    worker_threads_.emplace_back([this] {
      workers_.attach();
      {
        std::lock_guard ended(ended_mutex_);
        // Counted once attach() returns; shutdown's timed wait compares this count with the number
        // of threads.
        ++ended_workers_;
      }
      worker_ended_.notify_all();
    });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(Task<void> task) {
  asio::co_spawn(workers_, std::move(task), [](std::exception_ptr e) { log_escaped_exception("task", e); });
}

void TaskRuntime::shutdown() { shutdown(std::chrono::milliseconds::max()); }

bool TaskRuntime::shutdown(std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(start_mutex_);
    if (stopped_) return workers_ended_;
    stopped_ = true;
    threads = std::move(worker_threads_);
  }
  blocking_pool_->stop();
  workers_.stop();
  bool ended = true;
  if (limit != std::chrono::milliseconds::max()) {
    std::unique_lock lock(ended_mutex_);
    // Only a finite limit waits here. With max, the joins below block until each worker returns.
    ended = worker_ended_.wait_for(lock, limit, [&] { return ended_workers_ == threads.size(); });
  }
  for (auto& t : threads) {
    // Either all threads are joined or all are detached, so a stuck worker is left behind rather
    // than blocking shutdown.
    if (ended) t.join();
    else t.detach();
  }
  std::lock_guard lock(start_mutex_);
  workers_ended_ = ended;
  return ended;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace hub
