#pragma once
// Runs the program (or any command) as a real child process for tests.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace hub::test {

struct ChildResult {
  int exit_code = -1;  // -1: killed or did not exit in time
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` with the current environment plus `env` (an empty value
// removes the variable) and waits at most `timeout`; a child still running
// then gets SIGTERM and, a second later, SIGKILL.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout);

// Path of the built program.
std::string program_path();

}  // namespace hub::test
