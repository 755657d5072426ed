// A large catalog's checks: at most max_running_checks run at once, each
// taking its record as it starts, their reports wait for the outside to take
// them in, and once the program quits no further check starts. (Its own
// program: the quit cannot be taken back.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"
#include "updates/catalog_loader.h"

using namespace hub;
using namespace hub::test;

namespace {

// Accepts connections and never answers: each feed request stays open until
// the listener closes it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4096);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        if (closing_) {
          ::close(c);
          continue;
        }
        open_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentListener() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    close_all();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }
  // Every request open so far fails at once, and every later one too.
  void close_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (int c : open_) ::close(c);
    open_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  bool closing_ = false;
  std::atomic<int> accepted_{0};
};

// Counts the checks and keeps every taken-in request until released.
class HoldingEvents final : public CatalogEvents {
 public:
  std::atomic<size_t> checked{0};
  void on_refreshing(bool) override {}
  void on_catalog_replaced(const std::vector<AppRecord>&, std::shared_ptr<OneShot::Sender> shown) override {
    shown->complete();
  }
  void on_app_checked(FeedResultUpdate) override { ++checked; }
  void on_download_only(DownloadOnlyUpdate) override { ++checked; }
  void on_taken_in(std::shared_ptr<OneShot::Sender> taken) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(taken));
  }
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release() {
    std::vector<std::shared_ptr<OneShot::Sender>> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(held_);
    }
    for (auto& t : released) t->complete();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<OneShot::Sender>> held_;
};

std::string manifest_of(int apps, const std::function<std::string(int)>& feed_url) {
  std::string manifest = "<manifest version=\"1\">";
  for (int i = 0; i < apps; ++i) {
    manifest += "<app id=\"app-" + std::to_string(i) + "\" name=\"App " + std::to_string(i) + "\">";
    if (feed_url) manifest += "<feed platform=\"macos\" url=\"" + feed_url(i) + "\"/>";
    manifest += "</app>";
  }
  return manifest + "</manifest>";
}

}  // namespace

// Runs before the quit below, which cannot be taken back.
TEST(CatalogChecks, ReportsWaitForTheOutsideToTakeThemIn) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  constexpr int apps = 2000;
  fixtures.set("/appcast/manifest.xml", manifest_of(apps, {}));
  auto events = std::make_shared<HoldingEvents>();
  Harness h;
  h.ctx.events.set<CatalogEvents>(events);
  std::atomic<bool> ended{false};
  std::thread run([&] { ended = h.run(load_catalog_from(h.ctx, fixtures.base()), std::chrono::seconds(120)); });

  // Every checker waits after its first reports until they are taken in.
  EXPECT_TRUE(wait_until([&] { return events->held() == max_running_checks; }));
  EXPECT_EQ(events->checked.load(), max_running_checks * 16);
  EXPECT_TRUE(wait_until([&] {
    events->release();
    return ended.load();
  }));
  run.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(events->checked.load(), static_cast<size_t>(apps));
}

TEST(CatalogChecks, AtMostTheBoundRunAtOnceAndAQuitStartsNoMore) {
  NoOutsideNetwork no_network;
  TempHome home;
  SilentListener feeds;
  constexpr int apps = 3 * static_cast<int>(max_running_checks);
  FixtureServer fixtures;
  fixtures.set("/appcast/manifest.xml",
               manifest_of(apps, [&](int i) { return feeds.url("/feed-" + std::to_string(i) + ".xml"); }));

  Harness h;
  std::atomic<bool> ended{false};
  std::thread run([&] { ended = h.run(load_catalog_from(h.ctx, fixtures.base()), std::chrono::seconds(120)); });

  // The first checks wait on their feeds; the rest have not started.
  EXPECT_TRUE(wait_until([&] { return feeds.accepted() >= static_cast<int>(max_running_checks); }));
  begin_quit();
  feeds.close_all();
  run.join();
  EXPECT_TRUE(ended) << "the catalog run did not end after the quit";
  EXPECT_EQ(feeds.accepted(), static_cast<int>(max_running_checks));
  EXPECT_EQ(h.events->checked().size(), max_running_checks);
}
