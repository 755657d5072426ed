/*
 * Tests the command-running helpers: each task runs on a TaskRuntime and is waited for through
 * block_on. They check how command_output turns a child's output, exit status or signal into a
 * result, and that arguments reach the child unchanged. They also check that children get the
 * descriptor limit the program started with, when run_tool_tidying calls its tidy step, and the
 * order in which computer_name tries its two sources.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/system_tools.h"
#include "runtime/descriptors.h"
#include "runtime/processes.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

using namespace hub;

namespace {

// Spawns the task on the runtime's executor and blocks the test thread on the future. The handler
// can capture the promise by reference because f.get() does not return before the handler has run;
// an exception from the task is rethrown by get().
template <class T>
T block_on(TaskRuntime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

// The script goes to sh as one "-c" argument, so quoting inside it is sh's own.
Result<std::string> sh(TaskRuntime& rt, const std::string& script) {
  std::vector<std::string> args{"-c", script};
  return block_on(rt, command_output(rt, "sh", std::move(args)));
}

// The output, or "error: <reason>".
std::string told(const Result<std::string>& r) { return r.ok() ? r.value() : "error: " + r.error(); }

// owner_all replaces the file's permissions and makes the script executable by its owner.
void write_script(const std::filesystem::path& p, const std::string& body) {
  test::write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace

// Output is trimmed at both ends, and output that is only whitespace counts as nothing printed.
// The byte \377 comes back as the UTF-8 replacement character. Output on the error pipe is not
// part of the result.
TEST(CommandOutput, Table) {
  TaskRuntime rt;
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"printf '  hello world \\n'", "hello world"},
      {"printf '  \\n'", "error: sh printed nothing"},
      {"true", "error: sh printed nothing"},
      {"echo text; exit 1", "error: sh exited with status 1"},
      {"kill -9 $$", "error: sh ended by signal 9"},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b"},
      {"echo err >&2; echo out", "out"},
      // Fills the error pipe well past its buffer before writing the answer.
      {"head -c 2000000 /dev/zero >&2; echo done", "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(told(sh(rt, c.script)), c.expected) << c.script;
  // Only the start of the message is compared (rfind at 0), because the reason the start failed
  // follows it.
  std::vector<std::string> none;
  EXPECT_EQ(told(block_on(rt, command_output(rt, "no-such-program-here", none)))
                .rfind("error: no-such-program-here cannot be started", 0),
            0u);
}

TEST(CommandOutput, ArgumentsReachTheChildUnchanged) {
  TaskRuntime rt;
  // Each argument reaches sh unchanged: "sh" becomes $0 and the rest become "$@". A space, $HOME,
  // quotes and a leading dash come back as written.
  std::vector<std::string> args{"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "'q'", "-x"};
  EXPECT_EQ(told(block_on(rt, command_output(rt, "sh", args))), "a b|$HOME|'q'|-x|");
}

// The program raises its own descriptor limit; what it starts gets the limit
// the program was started with.
TEST(CommandOutput, ChildrenGetTheDescriptorLimitTheProgramStartedWith) {
  // The soft limit is lowered to 512 first, so the value the program started with is known. The
  // test is skipped when the hard limit is below 600, because raising must be able to go past 512.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 600) GTEST_SKIP() << "hard limit too low";
  limit.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  raise_descriptor_limit();
  EXPECT_GT(descriptor_limit(), 512u);
  TaskRuntime rt;
  EXPECT_EQ(told(sh(rt, "ulimit -n")), "512");
}

// The tidy callback runs only when the tool started and exited unsuccessfully. Then the error
// joins ToolFailure's second text with the tool's error output. It does not run on success, and it
// does not run when the tool cannot start, where the first text is used.
TEST(RunToolTidying, TidiesOnlyAfterAnUnsuccessfulExit) {
  TaskRuntime rt;
  struct Case {
    std::string program;
    std::string script;
    std::string told;  // the output, or the error's start
    bool tidied;
  } cases[] = {
      {"sh", "echo done", "done\n", false},
      {"sh", "echo no room >&2; exit 3", "error: it failed: no room\n", true},
      {"no-such-program-here", "", "error: it cannot start: ", false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> tidied{false};
    std::vector<std::string> args{"-c", c.script};
    auto r = block_on(rt, run_tool_tidying(rt, c.program, args, ToolFailure{"it cannot start", "it failed"},
                                           [&tidied] { tidied = true; }));
    const std::string got = r.ok() ? r->out : "error: " + r.error();
    EXPECT_EQ(got.rfind(c.told, 0), 0u) << c.program << " " << c.script << ": " << got;
    EXPECT_EQ(tidied, c.tidied) << c.program << " " << c.script;
  }
}

// VANTREL_HUB_TOOLS_DIR points the scutil lookup at the temporary directory. The script answers
// only to "--get ComputerName", and its padded output comes back trimmed.
TEST(ComputerName, ScutilFirstThenHostname) {
  TaskRuntime rt;
  test::TempDir tools;
  setenv("VANTREL_HUB_TOOLS_DIR", tools.path().c_str(), 1);
  write_script(tools.path() / "scutil", "[ \"$1 $2\" = '--get ComputerName' ] && printf '  Studio Mac \\n'");
  EXPECT_EQ(told(block_on(rt, computer_name(rt))), "Studio Mac");

  // Without scutil the host name answers.
  std::filesystem::remove(tools.path() / "scutil");
  // With scutil gone, the fallback is hostname found through PATH, so PATH is swapped to a
  // directory holding only that script.
  std::string old_path = getenv("PATH");
  test::TempDir bin;
  write_script(bin.path() / "hostname", "echo build-host");
  setenv("PATH", bin.path().c_str(), 1);
  EXPECT_EQ(told(block_on(rt, computer_name(rt))), "build-host");
  // The environment is restored after the checks because EXPECT does not stop the test, so later
  // tests see the original PATH.
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("VANTREL_HUB_TOOLS_DIR");
}
