#include "runtime/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/descriptors.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

extern char** environ;

namespace hub {
namespace {

// The children that run, under one lock: a child is either counted before
// the quit's wake-up ends the counted ones (the quit has begun by then), or
// refused.
struct Children {
  std::mutex mutex;
  std::map<pid_t, ChildKind> running;
};

Children& children() {
  static auto* state = new Children;  // never destroyed: a blocking job may still end after exit began
  return *state;
}

// The quit ends the tools that run. Counted children have not been reaped,
// so each pid is still theirs.
void end_owned_children() {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  for (const auto& [pid, kind] : c.running)
    if (kind == ChildKind::Owned) ::kill(pid, SIGTERM);
}

// Made with the first child, after children() (which the wake-up calls).
void wake_on_quit() {
  static const auto* wake = new QuitWake(end_owned_children);
  (void)wake;
}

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

// The file execve is given for `program`, found as execvp would find it: the
// first executable regular file on PATH. The error is the errno value.
int resolve_program(const std::string& program, std::string& path) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    path = program;
    return 0;
  }
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "/bin:/usr/bin";
  int error = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        return 0;
      }
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return error;
}

// What the child sets up between fork and exec.
struct ChildSetup {
  bool quiet = false;
  int out_fd = -1;
  int err_fd = -1;
  const char* cwd = nullptr;
  bool dies_with_parent = true;
};

// The child's side, between fork and exec: system calls only (the parent's
// other threads are gone, and with them any lock they held). On failure it
// writes errno to `report` and ends.
[[noreturn]] void become_child(const char* path, char* const* argv, pid_t parent, const ChildSetup& setup, int report) {
  auto fail = [report] {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  // The program's handlers (its quit on SIGTERM) must not run here, and the
  // ignored SIGPIPE is the program's own choice, not the tool's.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_DFL && (old.sa_handler != SIG_IGN || sig == SIGPIPE)) ::sigaction(sig, &dfl, nullptr);
  }
  if (setup.dies_with_parent) {
    // Set after the fork, so the program may already be gone: then the
    // signal would never come.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
  }
  if (setup.quiet) {
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) fail();
    if (::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(null_out, STDOUT_FILENO) < 0 || ::dup2(null_out, STDERR_FILENO) < 0)
      fail();
  } else {
    if (setup.out_fd >= 0 && ::dup2(setup.out_fd, STDOUT_FILENO) < 0) fail();
    if (setup.err_fd >= 0 && ::dup2(setup.err_fd, STDERR_FILENO) < 0) fail();
  }
  if (setup.cwd && ::chdir(setup.cwd) != 0) fail();
  restore_started_descriptor_limit();
  // A tool starts with no signal held back, whatever the spawning thread held
  // (the starter holds SIGTERM until the program's handler is in place).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  fail();
  ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args, bool quiet, int out_fd,
                          int err_fd, const std::filesystem::path& cwd, ChildKind kind) {
  std::string path;
  if (int e = resolve_program(program, path); e != 0) return make_error(std::strerror(e));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string dir = cwd.string();
  ChildSetup setup{quiet, out_fd, err_fd, dir.empty() ? nullptr : dir.c_str(), kind != ChildKind::Detached};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  Children& c = children();
  wake_on_quit();
  std::unique_lock lock(c.mutex);
  if (quitting() && kind == ChildKind::Owned) {
    lock.unlock();
    ::close(report[0]);
    ::close(report[1]);
    return make_error(quitting_text);
  }
  // Signals wait until the child has put the program's handlers aside.
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become_child(path.c_str(), argv.data(), parent, setup, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    lock.unlock();
    ::close(report[0]);
    return make_error(std::strerror(fork_error));
  }
  if (kind != ChildKind::Detached) c.running[pid] = kind;
  lock.unlock();

  // The report pipe closes at the exec; before that the child tells why it failed.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  if (n == sizeof child_error) {
    int status = 0;
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    forget_child(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return make_error(std::strerror(child_error));
  }
  return pid;
}

void forget_child(pid_t pid) {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  c.running.erase(pid);
}

void kill_running_children() {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  for (const auto& [pid, kind] : c.running) ::kill(pid, SIGKILL);
}

Result<ProcessOutput> run_process_blocking(const std::string& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd, ChildKind kind) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error error = make_error(std::strerror(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    return error;
  }
  auto spawned = spawn_child(program, args, false, out_pipe[1], err_pipe[1], cwd, kind);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!spawned.ok()) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return make_error(spawned.error());
  }
  const pid_t pid = *spawned;
  ProcessOutput result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  if (kind != ChildKind::Detached) {
    // Still a zombie here, so the pid is not free yet.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    forget_child(pid);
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
                                        std::filesystem::path cwd, ChildKind kind) {
  // Named first: see the note on GCC 12 in runtime/runtime.h.
  auto job = [program = std::move(program), args = std::move(args), cwd = std::move(cwd), kind] {
    return run_process_blocking(program, args, cwd, kind);
  };
  Result<ProcessOutput> out = co_await run_blocking(rt, std::move(job));
  co_return out;
}

}  // namespace hub
