#include "platform/system_tools.h"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <cstdlib>

#include "base/paths.h"
#include "base/text.h"
#include "runtime/processes.h"
#include "runtime/runtime.h"

namespace hub {

Task<Result<ProcessOutput>> run_tool_tidying(TaskRuntime& rt, std::string tool, std::vector<std::string> args,
                                             ToolFailure failure, std::function<void()> tidy) {
  std::string program = system_tool(tool);
  auto run = run_process(rt, std::move(program), std::move(args));
  auto out = co_await std::move(run);
  // A failed start returns here, before `tidy` could run.
  if (!out.ok()) co_return make_error(failure.cannot_start + ": " + out.error());
  if (!out->success()) {
    // The tidying is awaited, so the caller sees the error only after `tidy` has finished on the
    // blocking pool.
    auto tidying = run_blocking(rt, std::move(tidy));
    co_await std::move(tidying);
    co_return make_error(failure.failed + ": " + utf8_lossy(out->err));
  }
  co_return std::move(out.value());
}

Task<Result<std::string>> command_output(TaskRuntime& rt, std::string program, std::vector<std::string> args) {
  std::string tool = system_tool(program);
  auto run = run_process(rt, std::move(tool), std::move(args));
  auto out = co_await std::move(run);
  if (!out.ok()) co_return make_error(fmt::format("{} cannot be started: {}", program, out.error()));
  if (!out->exited) co_return make_error(fmt::format("{} ended by signal {}", program, out->signal));
  if (out->exit_code != 0) co_return make_error(fmt::format("{} exited with status {}", program, out->exit_code));
  std::string text = trim_unicode(utf8_lossy(out->out));
  if (text.empty()) co_return make_error(fmt::format("{} printed nothing", program));
  co_return text;
}

Task<Result<std::string>> computer_name(TaskRuntime& rt) {
  // Arguments are built outside the co_await: see the note on GCC 12 in
  // runtime/runtime.h.
  std::vector<std::string> scutil_args{std::string("--get"), std::string("ComputerName")};
  auto first = co_await command_output(rt, std::string("scutil"), std::move(scutil_args));
  auto second = co_await command_output(rt, std::string("hostname"), std::vector<std::string>{});
  // The scutil answer wins when it succeeded; otherwise the hostname result, success or error, is
  // what comes back.
  co_return first.ok() ? std::move(first) : std::move(second);
}

std::vector<std::vector<std::string>> detach_runs(const std::string& target) {
  return {{"detach", target}, {"detach", target, "-force"}};
}

std::filesystem::path tools_dir() {
  if (const char* dir = std::getenv("VANTREL_HUB_TOOLS_DIR"); dir && *dir) return dir;
  auto exe = executable_file();
  if (!exe) return {};
  return exe->parent_path() / "macos-tools";
}

std::string system_tool(const std::string& program) {
  static const char* const stand_ins[] = {"ditto", "hdiutil", "open", "sw_vers", "scutil"};
  std::string name = program;
  if (program == "/usr/bin/open" || program == "/usr/bin/ditto" || program == "/usr/bin/hdiutil" ||
      program == "/usr/bin/sw_vers" || program == "/usr/sbin/scutil")
    name = std::filesystem::path(program).filename().string();
  for (const char* s : stand_ins) {
    if (name != s) continue;
    auto dir = tools_dir();
    if (dir.empty()) break;
    auto candidate = dir / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    break;
  }
  return program;
}

}  // namespace hub
