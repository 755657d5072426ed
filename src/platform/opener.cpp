/*
 * Opens http(s) links, launches bundles and reveals files by running the system open command, each
 * on a detached thread started by start_request_thread. A link goes through link_to_open, which
 * trims it and refuses it through refusal_of, before any command runs. on_open_link checks it on
 * the caller's thread, and open_link_thread checks it again on the worker. run_open_command waits
 * for the command and turns a non-zero exit or a signal into an error text, while reveal_in_finder
 * hands its wait to another thread.
 */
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
#include <optional>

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

// Why `link` is no absolute http(s) URL with a host and no control
// characters; empty when it is one.
std::string_view refusal_of(std::string_view link) {
  std::string_view rest;
  if (ascii_istarts_with(link, "https://")) rest = link.substr(8);
  else if (ascii_istarts_with(link, "http://")) rest = link.substr(7);
  else return "not an http or https link";
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#' || rest[0] == '@') return "no host";
  // Checked as bytes over the whole link, scheme included, so a tab or newline anywhere refuses
  // it.
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return "a control character in it";
  return {};
}

}  // namespace

bool is_openable_link(std::string_view link) { return refusal_of(link).empty(); }

Result<std::string> link_to_open(std::string_view link) {
  std::string trimmed = trim_unicode(link);
  if (trimmed.empty()) return make_error("empty link");
  if (auto why = refusal_of(trimmed); !why.empty()) return make_error(std::string(why));
  return trimmed;
}

namespace {

// One warning per refused link; nothing is opened.
std::optional<std::string> openable_or_warn(const std::string& link) {
  auto target = link_to_open(link);
  if (!target) {
    HUB_WARN(log::shell_target, "link not opened ({}): \"{}\"", target.error(), link);
    return std::nullopt;
  }
  return std::move(target.value());
}

}  // namespace

void start_request_thread(std::function<void()> body) {
  // A heap copy is handed to the thread, which takes ownership in its unique_ptr and deletes it
  // after the body runs.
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
  // Retries only when a signal interrupts the wait; any other failure ends with its errno text.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(std::strerror(errno));
  }
  // Only a normal exit with status 0 counts as success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string command = quoted_arg(open_program);
  for (const auto& a : args) command += " " + quoted_arg(a);
  std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                      : fmt::format("signal: {}", WTERMSIG(status));
  return make_error(fmt::format("Launcher {} failed with {}", command, how));
}

void on_open_link(const std::string& link) {
  auto target = openable_or_warn(link);
  if (!target) return;
  // The trimmed link is moved into the lambda, so the thread owns its copy after this returns.
  start_request_thread([target = std::move(*target)] { open_link_thread(target); });
}

void open_link_thread(std::string link) {
  auto target = openable_or_warn(link);
  if (!target) return;
  (void)run_open_command(*target);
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
