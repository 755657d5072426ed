#include "platform/opener.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/system_tools.h"
#include "runtime/logging.h"
#include "runtime/processes.h"

extern char** environ;

namespace hub {
namespace {

constexpr const char* open_program = "/usr/bin/open";

std::string quoted_arg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool is_openable_link(std::string_view link) {
  std::string_view rest;
  if (ascii_istarts_with(link, "https://")) rest = link.substr(8);
  else if (ascii_istarts_with(link, "http://")) rest = link.substr(7);
  else return false;
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#' || rest[0] == '@') return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void start_request_thread(std::function<void()> body) {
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
        run_guarded("request thread", *fn);
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete owned;  // no thread: the request is dropped
}

Result<void> run_open_command(const std::string& target) {
  std::vector<std::string> args{"--", target};
  // What `open` starts (an application, the browser) outlives the program.
  auto spawned = spawn_child(system_tool(open_program), args, true, -1, -1, {}, ChildKind::Detached);
  if (!spawned.ok()) return make_error(spawned.error());
  const pid_t pid = *spawned;
  int status = 0;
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
  auto spawned = spawn_child(system_tool("open"), args, false, -1, -1, {}, ChildKind::Detached);
  if (!spawned.ok()) return;
  const pid_t pid = *spawned;
  // Reap the child off the caller's thread so no zombie is left behind.
  start_request_thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  });
}

}  // namespace hub
