#pragma once
// Child processes, awaited from tasks without holding a worker thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/task.h"

namespace hub {

// What a child that started did; one that could not start is the error of
// the Result that would hold it (the system's message).
struct ProcessOutput {
  bool exited = false;  // a normal exit (not a signal)
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return exited && exit_code == 0; }
};

// Starts `program` (looked up on PATH when it has no slash) with `args`, no
// shell, with default SIGPIPE handling. `quiet` puts the standard streams on
// the null device; otherwise `out_fd` and `err_fd`, when not -1, become its
// standard output and error, and the rest is inherited. A `cwd` that is not
// empty is the child's working directory. Returns the pid, or the system's
// message when it could not start.
Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args, bool quiet, int out_fd = -1,
                          int err_fd = -1, const std::filesystem::path& cwd = {});

// Lets another thread end the child that run_process_blocking waits for.
// The pid is known only from the start until just before the child is
// reaped, so the signal can never reach another process that took the pid.
class ChildControl {
 public:
  // Ends the child with SIGTERM when one runs, and any child started later
  // at once; true when a child was running.
  bool end();
  // Waits (at most `limit`) until no child runs; true when none does.
  bool wait_ended(std::chrono::milliseconds limit);

  // For run_process_blocking.
  void started(pid_t pid);
  void exited();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = 0;
  bool ending_ = false;
};

// Runs `program` (looked up on PATH when it has no slash) with `args`, no
// shell, capturing both pipes to their end. Blocks the calling thread.
// `control`, when given, can end the child from another thread.
Result<ProcessOutput> run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd = {}, ChildControl* control = nullptr);

// The same on the runtime's blocking pool.
Task<Result<ProcessOutput>> run_process(TaskRuntime& rt, std::string program, std::vector<std::string> args,
                                        std::filesystem::path cwd = {},
                                        std::shared_ptr<ChildControl> control = nullptr);

}  // namespace hub
