#pragma once
// Small helpers the benchmarks share: elapsed time, resident memory, shell
// steps, child processes that report a figure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace hub::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A field of /proc/self/status in kB ("VmRSS:" now, "VmHWM:" the peak), or -1.
inline long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Starts the peak ("VmHWM:") afresh from the current resident size.
inline void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Runs a shell command line of the benchmark's own and returns its seconds.
inline double run_shell(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t);
}

// The steady clock in nanoseconds, as a child process reports it too.
inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct ChildReport {
  bool ended_well = false;  // started, and exited with status 0
  int64_t started_ns = 0;   // just before the spawn
  std::string text;         // what it wrote on its report descriptor
};

// Runs `argv` with this process's environment plus `extra_env` and reads what
// it writes on descriptor `report_fd` until it ends. With a report descriptor
// other than 1, the child's standard output and error go to /dev/null.
inline ChildReport run_reporting_child(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {},
                                       int report_fd = 1) {
  ChildReport report;
  int fds[2];
  if (pipe(fds) != 0) return report;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end may be the report descriptor itself: closed before the write end takes its place.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], report_fd);
  if (report_fd != 1) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (report_fd != 2) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  report.started_ns = monotonic_ns();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buf[128];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) report.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  report.ended_well = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return report;
}

}  // namespace hub::bench
