/*
 * Starts child processes for tests in two ways. run_child forks, collects stdout and stderr
 * through pipes, and ends the child when a predicate holds or a timeout passes, with SIGKILL one
 * second after SIGTERM. Process forks a child with its output discarded and lets the test signal
 * it, wait on it, and kill it at destruction. Both apply the requested environment only in the
 * child, through exec_child.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace hub::test {

std::string program_path() { return HUB_PROGRAM_PATH; }

namespace {

// In the forked child: applies `env` (an empty value unsets) and runs `argv`.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Applied after fork, so the parent's environment is untouched; execvp then searches PATH for a
  // bare program name.
  for (const auto& [k, v] : env) {
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Exit code 127 marks an exec that failed.
  _exit(127);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout, const std::function<bool(const ChildResult&)>& stop_when) {
  int out[2], err[2];
  // If a pipe cannot be made, the default result comes back, with exit_code -1.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(argv, env);
  }
  close(out[1]);
  close(err[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool term_sent = false;
  auto kill_at = deadline;
  // The loop ends only when both pipes reach end of file, which waits for every process holding
  // their write ends, not only the child.
  while (open_fds > 0) {
    auto now = std::chrono::steady_clock::now();
    // stop_when and the deadline can each send SIGTERM only while none was sent. After that the
    // only step left is SIGKILL one second later, and kill_at then moves an hour ahead so SIGKILL
    // is not repeated every pass.
    if (!term_sent && stop_when && stop_when(r)) {
      r.stopped = true;
      kill(pid, SIGTERM);
      term_sent = true;
      kill_at = now + std::chrono::seconds(1);
    } else if (now >= deadline && !term_sent) {
      r.timed_out = true;
      kill(pid, SIGTERM);
      term_sent = true;
      kill_at = now + std::chrono::seconds(1);
    } else if (term_sent && now >= kill_at) {
      kill(pid, SIGKILL);
      kill_at = now + std::chrono::hours(1);
    }
    // The 50 ms wait lets the checks above run even when the child prints nothing.
    int rc = poll(fds, 2, 50);
    if (rc <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so a closed pipe is read and its 0 closes that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<size_t>(n));
      else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that exited, on its own or after stop_when's SIGTERM, keeps its code; one killed by a
  // signal, or ended for timing out, reports -1.
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = fork();
  if (pid_ == 0) {
    // Only the child runs this. A failed fork leaves pid_ at -1, so started() is false.
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    exec_child(argv, env);
  }
}

Process::~Process() {
  if (pid_ <= 0) return;
  // Kills and reaps any child still known, stopped or not, so no zombie remains.
  kill(pid_, SIGKILL);
  kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void Process::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit, bool stop) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Checks every 20 ms without blocking; with stop, WUNTRACED also reports a child stopped by a
    // signal.
    pid_t r = waitpid(pid_, &status, WNOHANG | (stop ? WUNTRACED : 0));
    if (r == pid_) {
      // A stopped child keeps pid_, so it can be signalled, waited on again and killed by the
      // destructor; an ended one is cleared.
      if (!WIFSTOPPED(status)) pid_ = -1;
      return status;
    }
    // A waitpid error, such as for a child already reaped, or reaching the deadline gives nullopt.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hub::test
