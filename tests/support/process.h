#pragma once
// Runs the program (or any command) as a real child process for tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hub::test {

struct ChildResult {
  int exit_code = -1;  // -1: killed or did not exit in time
  bool timed_out = false;
  bool stopped = false;  // ended by SIGTERM once `stop_when` held
  std::string out;
  std::string err;
};

// Runs `argv` with the current environment plus `env` (an empty value
// removes the variable) and waits at most `timeout`; a child still running
// then gets SIGTERM and, a second later, SIGKILL. With `stop_when`, a child
// that runs on (a program's event loop) gets its SIGTERM as soon as what it
// has printed so far satisfies it.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout, const std::function<bool(const ChildResult&)>& stop_when = {});

// A child process that the test drives with signals. Its output goes to
// /dev/null; one still running at the end is killed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits at most `limit` for the child to end (or, with `stop`, to stop) and
  // returns its wait status.
  std::optional<int> wait(std::chrono::milliseconds limit, bool stop = false);

 private:
  pid_t pid_ = -1;
};

// Path of the built program.
std::string program_path();

}  // namespace hub::test
