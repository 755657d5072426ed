#include "runtime/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"

extern char** environ;

namespace hub {
namespace {

void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
}

}  // namespace

Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args, bool quiet, int out_fd,
                          int err_fd, const std::filesystem::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (the program ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error(std::strerror(rc));
  return pid;
}

bool ChildControl::end() {
  std::lock_guard lock(mutex_);
  ending_ = true;
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  return true;
}

bool ChildControl::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pid_ <= 0; });
}

void ChildControl::started(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  if (ending_) ::kill(pid, SIGTERM);
}

void ChildControl::exited() {
  {
    std::lock_guard lock(mutex_);
    pid_ = 0;
  }
  changed_.notify_all();
}

Result<ProcessOutput> run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd, ChildControl* control) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error error = make_error(std::strerror(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    return error;
  }
  auto spawned = spawn_child(program, args, false, out_pipe[1], err_pipe[1], cwd);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!spawned.ok()) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return make_error(spawned.error());
  }
  const pid_t pid = *spawned;
  if (control) control->started(pid);
  ProcessOutput result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  if (control) {
    // Still a zombie here, so the pid is not free yet.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    control->exited();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Task<Result<ProcessOutput>> run_process(TaskRuntime& rt, std::string program, std::vector<std::string> args,
                                        std::filesystem::path cwd, std::shared_ptr<ChildControl> control) {
  // Named first: see the note on GCC 12 in runtime/runtime.h.
  auto job = [program = std::move(program), args = std::move(args), cwd = std::move(cwd),
              control = std::move(control)] { return run_process_blocking(program, args, cwd, control.get()); };
  Result<ProcessOutput> out = co_await run_blocking(rt, std::move(job));
  co_return out;
}

}  // namespace hub
