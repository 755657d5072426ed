/*
 * Starts external programs for links, app bundles and file reveals off the caller's thread.
 * start_request_thread runs a body on a detached thread, and run_open_command spawns the open tool
 * through spawn and waits for it, turning a failed start, a nonzero exit or a signal into an
 * error. A reveal spawns at once and hands only the reaping to a thread.
 */
#include "opener.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands.h"
#include "logging.h"

extern char** environ;

namespace hub {
namespace {

constexpr const char* open_program = "/usr/bin/open";

// Used only to show a failed command in its error: each '"' and '\' gets a backslash, so a"b
// becomes "a\"b".
std::string quoted_arg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// posix_spawn with default SIGPIPE handling; `quiet` puts the standard
// streams on /dev/null. Returns the pid, or -errno.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  // The quiet actions reopen descriptors 0, 1 and 2 on /dev/null in the child only; SETSIGDEF
  // resets SIGPIPE there so an ignored SIGPIPE is not passed on.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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
  // posix_spawnp returns its error number instead of setting errno, so a failure comes back
  // negated, e.g. -ENOENT.
  return rc == 0 ? pid : -rc;
}

}  // namespace

// Accepts http or https in any letter case with a non-empty host part: the bare scheme, or one
// followed by '/', '?', '#' or '@', is refused, as is a link holding an ASCII control character or
// DEL anywhere.
bool is_openable_link(std::string_view link) {
  std::string_view rest;
  if (starts_with_nocase(link, "https://"))
    rest = link.substr(8);
  else if (starts_with_nocase(link, "http://"))
    rest = link.substr(7);
  else
    return false;
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#' || rest[0] == '@') return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void start_request_thread(std::function<void()> body) {
  // The body moves to the heap so it outlives this call; the thread takes it back into a
  // unique_ptr and frees it after running.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete owned;  // no thread: the request is dropped
}

Result<void> run_open_command(const std::string& target) {
  // "--" comes before the target so one that begins with '-' is not read as an option.
  std::vector<std::string> args{"--", target};
  pid_t pid = spawn(system_tool(open_program), args, true);
  if (pid < 0) return make_error(std::strerror(static_cast<int>(-pid)));
  int status = 0;
  // Retries only on EINTR; success needs a normal exit with status 0, else the error names the
  // quoted command and, e.g., exit status: 1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string command = quoted_arg(open_program);
  for (const auto& a : args) command += " " + quoted_arg(a);
  std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                      : fmt::format("signal: {}", WTERMSIG(status));
  return make_error(fmt::format("Launcher {} failed with {}", command, how));
}

void on_open_link(const std::string& link) {
  if (!is_openable_link(link)) return;
  start_request_thread([link] { open_link_thread(link); });
}

void open_link_thread(std::string link) {
  // Checked again so a direct call, not made through on_open_link, keeps the same rule; the result
  // is dropped, unlike for a bundle.
  if (!is_openable_link(link)) return;
  (void)run_open_command(link);
}

void launch_app_thread(std::filesystem::path bundle) {
  auto result = run_open_command(bundle.string());
  if (!result) HUB_ERROR(log::shell_target, "failed to launch {}: {}", bundle.string(), result.error());
}

void reveal_thread(std::filesystem::path file) { reveal_in_finder(file); }

void reveal_in_finder(const std::filesystem::path& file) {
  std::vector<std::string> args{"-R", file.string()};
  pid_t pid = spawn(system_tool("open"), args, false);
  if (pid <= 0) return;
  // Reap the child off the caller's thread so no zombie is left behind.
  start_request_thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace hub
