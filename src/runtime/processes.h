#pragma once
// Child processes, awaited from tasks without holding a worker thread.
#include <sys/types.h>

#include <filesystem>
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

// How a child relates to the program's life.
enum class ChildKind {
  // A tool doing the program's work (zip, ditto, hdiutil): it gets SIGTERM
  // when the program dies, however it dies; the quit ends it, and none is
  // started once the quit has begun (the error is quitting_text).
  Owned,
  // Tidying up after such work (detaching a disk image): dies with the
  // program too, but is still started during the quit, which lets it finish.
  Cleanup,
  // Meant to outlive the program: what `open` starts (an application, the
  // file manager, the browser).
  Detached,
};

// Starts `program` (looked up on PATH when it has no slash) with `args`, no
// shell, with default SIGPIPE handling. `quiet` puts the standard streams on
// the null device; otherwise `out_fd` and `err_fd`, when not -1, become its
// standard output and error, and the rest is inherited. A `cwd` that is not
// empty is the child's working directory. Returns the pid, or the system's
// message when it could not start. A child that is not Detached is counted
// as running until forget_child.
Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args, bool quiet, int out_fd = -1,
                          int err_fd = -1, const std::filesystem::path& cwd = {}, ChildKind kind = ChildKind::Owned);

// Tells that the child `pid` has exited; call before reaping it, while the
// pid cannot yet belong to another process.
void forget_child(pid_t pid);

// Kills (SIGKILL) every child that is counted as running: the quit's last
// resort for tools that outlast its limit (runtime/quitting.h).
void kill_running_children();

// Runs `program` (looked up on PATH when it has no slash) with `args`, no
// shell, capturing both pipes to their end. Blocks the calling thread.
Result<ProcessOutput> run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd = {}, ChildKind kind = ChildKind::Owned);

// The same on the runtime's blocking pool.
Task<Result<ProcessOutput>> run_process(TaskRuntime& rt, std::string program, std::vector<std::string> args,
                                        std::filesystem::path cwd = {}, ChildKind kind = ChildKind::Owned);

}  // namespace hub
