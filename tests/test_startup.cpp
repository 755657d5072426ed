#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/schedules.h"
#include "app/startup.h"
#include "catalog_fixture.h"
#include "guard_client.h"
#include "process.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

using namespace hub;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> headless(const test::TempDir& home) {
  // No display and the default (xcb) platform: the program cannot open a window.
  // No config folder outside HOME, where the login item would go.
  return {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""},
          {"QT_QPA_PLATFORM", ""},        {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},        {"VANTREL_HUB_INSTANCE_PORT", std::to_string(40000 + getpid() % 20000)}};
}

std::filesystem::path log_file(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "VantrelHub" / "logs" /
         log::file_name_for(std::chrono::system_clock::now());
}

// A copy started hidden whose event loop runs: it has shown its window for a
// second start's "show".
struct RunningProgram {
  test::TempDir home;
  std::uint16_t port = test::free_port();
  test::Process process{{test::program_path(), "--background"},
                        {{"HOME", home.path().string()},
                         {"XDG_CONFIG_HOME", ""},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"VANTREL_HUB_INSTANCE_PORT", std::to_string(port)},
                         {"VANTREL_HUB_BACKGROUND_MODE", "1"},
                         {"VANTREL_HUB_LOG", "debug"}}};

  std::string log() const { return test::read_file(log_file(home.path())); }
  bool loop_runs() {
    return test::wait_until([&] { return test::exchange(port, "show\n") == "ok\n"; }) &&
           test::wait_until([&] { return log().find("window shown") != std::string::npos; });
  }
};

}  // namespace

TEST(Schedule, AnnouncementCheckFollowsEachTimedCatalogRun) {
  test::NoOutsideNetwork no_network;
  test::TempHome home;
  test::FixtureServer fixtures;
  test::Harness h;
  asio::co_spawn(h.ctx.runtime->executor(),
                 refresh_loop_with(h.ctx, announcements_after_catalog_run_at(h.ctx.client, fixtures.base()),
                                   std::chrono::milliseconds(100), fixtures.base()),
                 asio::detached);
  ASSERT_TRUE(test::wait_until([&] { return fixtures.hits_of("/feed/notifications.xml") >= 2; }));
  EXPECT_GE(fixtures.hits_of("/appcast/manifest.xml"), 2);
}

TEST(BackgroundFlag, ExactMatchAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {{"hub"}, false},
      {{"hub", "--background"}, true},
      {{"--background"}, true},
      {{"hub", "x", "--background", "y"}, true},
      {{"hub", "--Background"}, false},
      {{"hub", "--background=1"}, false},
      {{"hub", "--backgroundx"}, false},
      {{"hub", "-background"}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(has_background_flag(static_cast<int>(argv.size()), argv.data()), c.expected) << c.args.back();
  }
}

TEST(Startup, NoDisplayGivesErrorAndStatusOneAfterTheFirstLogLine) {
  test::TempDir home;
  auto r = test::run_child({test::program_path()}, headless(home), 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0) == 0 || r.err.find("\nError: ") != std::string::npos, true) << r.err;
  auto log = test::read_file(log_file(home.path()));
  auto logs_dir = (home.path() / "Library" / "Application Support" / "VantrelHub" / "logs").string();
  EXPECT_EQ(log.find(" INFO VantrelHub: Vantrel Hub 4.1.2 starting; logs at " + logs_dir + "\n"), 28u) << log;
  // The start-up error reaches only standard error, not the log file.
  EXPECT_EQ(log.find("Error"), std::string::npos);
}

TEST(Startup, UnusableHomeRunsWithoutLogFile) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-a-folder", "x");
  auto env = headless(dir);
  env["HOME"] = (dir.path() / "not-a-folder").string();
  auto r = test::run_child({test::program_path()}, env, 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_EQ(r.out.find("starting; logs at"), std::string::npos);
}

TEST(Startup, FilterVariable) {
  struct Case {
    std::string filter;
    bool first_line_logged;
  } cases[] = {{"warn", false}, {"this is not a filter", true}, {"debug", true}, {"VantrelHub=error", false}};
  for (const auto& c : cases) {
    test::TempDir home;
    auto env = headless(home);
    env["VANTREL_HUB_LOG"] = c.filter;
    auto r = test::run_child({test::program_path()}, env, 60s);
    EXPECT_EQ(r.exit_code, 1) << c.filter;
    auto log = test::read_file(log_file(home.path()));
    EXPECT_EQ(log.find("starting; logs at") != std::string::npos, c.first_line_logged) << c.filter;
  }
}

TEST(Startup, RunsOffscreenWithUnknownArgumentsUntilStopped) {
  test::TempDir home;
  auto env = headless(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  // Stopped once its first catalog load has reported: start-up is over and the loop runs.
  auto r = test::run_child(
      {test::program_path(), "--unknown", "--background"}, env, 60s,
      [](const test::ChildResult& so_far) { return so_far.out.find("using bundled fallback") != std::string::npos; });
  EXPECT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

// Without libcurl the window still comes (its first frame lets the loading
// go on), the catalog request fails with the loader's reason like any failed
// request, and a SIGTERM ends the program normally.
TEST(Startup, WithoutLibcurlRequestsFailAndTheProgramRunsOn) {
  test::TempDir home;
  auto env = headless(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["all_proxy"] = "http://127.0.0.1:9";
  env["no_proxy"] = "127.0.0.1";
  const std::string missing = (home.path() / "libcurl.so.4").string();
  env["VANTREL_HUB_CURL_LIBRARY"] = missing;
  const std::string failure = "remote manifest unavailable (" + missing + " could not be loaded: " + missing +
                              ": cannot open shared object file: No such file or directory), using bundled fallback";
  auto r = test::run_child({test::program_path()}, env, 60s, [&](const test::ChildResult& so_far) {
    return so_far.out.find(failure) != std::string::npos;
  });
  EXPECT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

// A logout's SIGTERM or a Ctrl+C quits the event loop; the shutdown runs and
// the status is a normal end's.
TEST(Startup, TermAndIntQuitThroughTheShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    RunningProgram program;
    ASSERT_TRUE(program.loop_runs()) << program.log();
    program.process.signal(sig);
    auto status = program.process.wait(60s);
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The line is written by the event loop and reaches the file through the
    // shutdown's flush of the log writer.
    const std::string quitting = std::string("VantrelHub: received SIG") + sigabbrev_np(sig) + "; quitting\n";
    EXPECT_NE(program.log().find(quitting), std::string::npos) << program.log();
  }
}

// A second signal while the first is still being handled ends the program
// at once, killed by a signal: the shutdown (which ends with status 0) is
// not waited for.
TEST(Startup, SecondSignalEndsAtOnce) {
  RunningProgram program;
  ASSERT_TRUE(program.loop_runs()) << program.log();
  // Stopped, the program takes both signals together when it goes on.
  program.process.signal(SIGSTOP);
  auto stopped = program.process.wait(60s, true);
  ASSERT_TRUE(stopped && WIFSTOPPED(*stopped));
  program.process.signal(SIGTERM);
  program.process.signal(SIGINT);
  program.process.signal(SIGCONT);
  auto status = program.process.wait(60s);
  ASSERT_TRUE(status) << "still running";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
  EXPECT_TRUE(WTERMSIG(*status) == SIGTERM || WTERMSIG(*status) == SIGINT) << WTERMSIG(*status);
}
