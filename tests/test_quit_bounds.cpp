// A quit while something the program waits on never ends: a reader that
// holds its task worker, a session bus that accepts and never answers (after
// a notification pass, background mode off). The program exits 0 within the
// shutdown's bound all the same: what still runs at a limit is abandoned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "announce/announcements.h"
#include "feed_dates.h"
#include "guard_client.h"
#include "private_bus.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"
#include "wait_until.h"

using namespace hub;
using namespace std::chrono_literals;

namespace {

// The quit's own limits (10 s of tidy-up at most, none of it used here, then
// a few seconds for the threads and the flushes) with room for a busy
// machine, and short of libdbus's 25 s wait for a bus's answer, which a
// shutdown that waited on the bus would reach first.
constexpr auto shutdown_bound = 20s;

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

struct Case {
  std::string name;
  // What the program waits on when the quit comes.
  bool frozen_bus = false;
  bool held_read = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class QuitBound : public ::testing::TestWithParam<Case> {};

TEST_P(QuitBound, EndsWithStatusZero) {
#ifndef HUB_TEST_OVERRIDES
  GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
  const Case& c = GetParam();
  test::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  test::TestServer site;
  std::atomic<bool> feed_asked{false};
  const std::string feed = test::feed_of_two_due();
  site.server().Get(std::string(announce::feed_path), [&](const httplib::Request&, httplib::Response& res) {
    feed_asked = true;
    res.set_content(feed, "application/rss+xml");
  });
  site.start();
  // A session bus that takes every connection and never says a word.
  const std::string bus_address = "unix:path=" + (dir.path() / "bus").string();
  test::SilentBus bus(bus_address);
  ASSERT_TRUE(bus.listening());
  const std::filesystem::path held = dir.path() / "read-held";

  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", ""},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"VANTREL_HUB_BACKGROUND_MODE", ""},
                                         {"VANTREL_HUB_INSTANCE_PORT", std::to_string(test::free_port())},
                                         {"VANTREL_HUB_SITE_URL", site.url()},
                                         // The catalog endpoint is the build's: its request fails at once.
                                         {"all_proxy", "http://127.0.0.1:9"},
                                         {"no_proxy", "127.0.0.1"}};
  if (c.frozen_bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  if (c.held_read) env["VANTREL_HUB_HOLD_MANIFEST_READ"] = held.string();
  test::Process program({test::program_path()}, env);
  ASSERT_TRUE(program.started());

  std::function<bool()> waiting_on_it;
  // The notification pass has reached the bus, which holds it.
  if (c.frozen_bus) waiting_on_it = [&] { return feed_asked && bus.connections() > 0; };
  else waiting_on_it = [&] { return std::filesystem::exists(held); };
  ASSERT_TRUE(test::wait_until(waiting_on_it)) << describe(program.wait(0ms));

  program.signal(SIGTERM);
  const auto status = program.wait(shutdown_bound);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
  site.stop();
}

INSTANTIATE_TEST_SUITE_P(WaitingOn, QuitBound,
                         ::testing::Values(Case{"frozen_session_bus", true, false},
                                           Case{"held_manifest_read", false, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
