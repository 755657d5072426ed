// Two real starts of the program: the second hands over to the first, which
// then shows its window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "guard_client.h"
#include "platform/instance_guard.h"
#include "process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

// Every day's log the copies wrote (a test across UTC midnight writes two).
std::string all_logs(const fs::path& home) {
  std::string text;
  fs::path dir = home / "Library/Application Support/VantrelHub/logs";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("hub.log.", 0) == 0) text += test::read_file(e.path());
  return text;
}

// The first copy runs until the test ends it.
class RunningCopy {
 public:
  RunningCopy(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~RunningCopy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A copy in background mode with its own home and instance port, headless.
std::map<std::string, std::string> copy_env(const test::TempDir& home, std::uint16_t port) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", ""},  // the login item stays inside HOME
          {"QT_QPA_PLATFORM", "offscreen"},
          {"VANTREL_HUB_INSTANCE_PORT", std::to_string(port)},
          {"VANTREL_HUB_BACKGROUND_MODE", "1"}};
}

bool listens(std::uint16_t port) {
  return test::wait_until([&] {
    int fd = test::connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
}

TEST(SingleInstance, SecondStartAsksTheFirstToShow) {
  test::TempDir home;
  auto port = test::free_port();
  auto env = copy_env(home, port);
  env["VANTREL_HUB_LOG"] = "debug";
  RunningCopy first({test::program_path(), "--background"}, env);
  ASSERT_TRUE(listens(port)) << "the first copy never listened";
  EXPECT_EQ(all_logs(home.path()).find("window shown"), std::string::npos);

  auto second = test::run_child({test::program_path()}, env, std::chrono::seconds(60));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(all_logs(home.path()).find("another Vantrel Hub is running; asked it to show its window"),
            std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return all_logs(home.path()).find("window shown") != std::string::npos; }))
      << all_logs(home.path());
}

// However long the first copy takes to its window, starts that come meanwhile
// are answered and end; the window shows once the first copy has one.
TEST(SingleInstance, StartsBeforeTheFirstWindowHandOver) {
  test::TempDir home;
  auto port = test::free_port();
  auto env = copy_env(home, port);
  env["VANTREL_HUB_LOG"] = "debug";
  const fs::path hold = home.path() / "hold-window";
  test::write_file(hold, "");
  env["VANTREL_HUB_HOLD_WINDOW"] = hold.string();
  RunningCopy first({test::program_path(), "--background"}, env);
  ASSERT_TRUE(listens(port)) << "the first copy never listened";

  // Several at once, as a double click and a login item may start them.
  auto env_of_second = env;
  env_of_second.erase("VANTREL_HUB_HOLD_WINDOW");
  std::vector<std::future<test::ChildResult>> seconds;
  for (int i = 0; i < 4; ++i)
    seconds.push_back(std::async(std::launch::async, [&] {
      return test::run_child({test::program_path()}, env_of_second, std::chrono::seconds(60));
    }));
  for (auto& second : seconds) {
    auto result = second.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_EQ(all_logs(home.path()).find("window shown"), std::string::npos) << "held copy showed a window";

  fs::remove(hold);
  EXPECT_TRUE(test::wait_until([&] { return all_logs(home.path()).find("window shown") != std::string::npos; }))
      << all_logs(home.path());
}

// Loopback is shared by every user: a copy of another user is neither asked
// to show nor does it answer us. Needs root to start a copy as "nobody".
TEST(SingleInstance, AnotherUsersCopyIsLeftAlone) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  test::TempDir home;
  fs::permissions(home.path(), fs::perms::all);
  auto port = test::free_port();
  auto env = copy_env(home, port);
  RunningCopy other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", test::program_path(), "--background"},
      env);
  if (!listens(port)) GTEST_SKIP() << "the program cannot run as nobody here";
  EXPECT_EQ(test::exchange(port, "show\n"), "");
  auto outcome = claim_single_instance_on(port);
  EXPECT_EQ(outcome.kind, InstanceGuardOutcome::Unguarded);
}

}  // namespace
}  // namespace hub
