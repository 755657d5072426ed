// SIGTERM at random moments of the program's first announcement pass, with
// two items due and a notification service on the bus, and at random moments
// of its start (from its first instruction on, while the loader still maps
// its libraries, before the window's first frame and libcurl): every run
// ends through the normal shutdown with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "announce/announcements.h"
#include "fake_notifications.h"
#include "feed_dates.h"
#include "guard_client.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"

using namespace hub;
using namespace std::chrono_literals;

namespace {

int runs_wanted() {
  if (const char* n = std::getenv("HUB_QUIT_RUNS"); n && *n) return std::max(1, std::atoi(n));
  return 200;
}

// True once the process holds SIGTERM back or handles it: the starter's
// main holds it at once (the moment before that belongs to the kernel's
// exec and to whoever spawned the process).
bool takes_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long blocked = 0, caught = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  const unsigned long long bit = 1ull << (SIGTERM - 1);
  return (blocked | caught) & bit;
}

// One run: the program starts, its first pass asks for the feed, and a
// random moment later (0 to 400 ms: the fetch, the state, the two posts and
// the waits) it gets SIGTERM. The wait status, or -1 when it did not end;
// none when it ended with 0 before its pass began (it handed over to a copy
// of another run that took the same instance port), so the run is made again.
// An `early` run gets its signal during the start instead.
std::optional<int> one_run(std::mt19937& random, bool early) {
  test::TempDir home;
  test::TestServer site;
  std::atomic<bool> asked{false};
  const std::string feed = test::feed_of_two_due();
  site.server().Get(std::string(announce::feed_path), [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    res.set_content(feed, "application/rss+xml");
  });
  site.start();
  test::Process program({test::program_path()}, {{"HOME", home.path().string()},
                                                 {"XDG_CONFIG_HOME", ""},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"VANTREL_HUB_INSTANCE_PORT", std::to_string(test::free_port())},
                                                 {"VANTREL_HUB_SITE_URL", site.url()}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  if (early) {
    // A moment of the start: 0 to 150 ms after the process took charge of
    // the signal, which covers the loader's work, the window's set-up and
    // the first frame.
    while (!takes_sigterm(program.pid()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random)));
    program.signal(SIGTERM);
    const auto status = program.wait(60s);
    site.stop();
    return status ? *status : -1;
  }
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    if (const auto early = program.wait(0ms)) {
      site.stop();
      if (*early == 0) return std::nullopt;
      return *early;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
  program.signal(SIGTERM);
  const auto status = program.wait(60s);
  site.stop();
  return status ? *status : -1;
}

std::string describe(int status) {
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

TEST(QuitDuringAnnouncements, EveryRunEndsWithStatusZero) {
  test::FakeNotifications service;
  ASSERT_TRUE(service.serving());
  // A busy service: SIGTERM finds posts under way.
  service.delay_replies(100ms);
  const int runs = runs_wanted();
  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      std::mt19937 random(std::random_device{}() + w);
      int remakes = 0;
      for (int run; (run = next++) < runs;) {
        // Every other run is signalled during its start.
        const bool early = run % 2 == 1;
        auto status = one_run(random, early);
        while (!status && ++remakes <= runs) status = one_run(random, early);
        const std::string outcome = status ? describe(*status) : "ended before its pass";
        std::lock_guard lock(mutex);
        ++outcomes[outcome];
      }
    });
  for (auto& t : workers) t.join();
  std::string summary;
  for (const auto& [outcome, count] : outcomes) summary += outcome + ": " + std::to_string(count) + "\n";
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"exit 0", runs}})) << summary;
  std::printf("%d runs: %s", runs, summary.c_str());
  // The posts reached the service at least sometimes, so the runs were in the pass.
  EXPECT_FALSE(service.posted().empty());
}
