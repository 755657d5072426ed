// Peers that accept a connection and never answer: every request ends at its
// own limit (15 s manifest, 20 s feed and release notes) with the usual outcome.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "catalog_fixture.h"
#include "catalog/catalog_loader.h"
#include "catalog/release_notes.h"

using namespace hub;
using namespace hub::test;

namespace {

// Accepts connections and keeps them open without a byte of answer.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

}  // namespace

TEST(SilentPeers, EveryRequestEndsWithItsOutcome) {
  setenv("all_proxy", "http://127.0.0.1:9", 1);  // the built-in catalog's addresses stay unreached
  setenv("no_proxy", "127.0.0.1", 1);
  TempHome home;
  LogCapture logs;
  SilentPeer peer;
  Harness h;
  ASSERT_TRUE(h.window);

  auto manifest_done = std::make_shared<std::atomic<bool>>(false);
  auto feed_done = std::make_shared<std::atomic<bool>>(false);
  auto notes_done = std::make_shared<std::atomic<bool>>(false);
  auto ex = h.ctx.runtime->executor();
  asio::co_spawn(ex, load_catalog_from(h.ctx, peer.url()), [manifest_done](std::exception_ptr) { *manifest_done = true; });

  // A tile of its own for the silent feed, in a window that shows one row.
  AppRecord silent;
  silent.id = "silent";
  silent.name = "Vantrel Silent";
  silent.bundle_name = "Vantrel Silent.app";
  silent.feed_url = peer.url("/feed.xml");
  HubContext own = h.ctx;
  own.catalog = std::make_shared<SharedCatalog>();
  own.catalog->records.push_back(silent);
  // Posted messages for a row that is not there are dropped; the feed result is what counts.
  asio::co_spawn(ex, check_app_feed(own, silent, 0), [feed_done](std::exception_ptr) { *feed_done = true; });
  asio::co_spawn(ex, load_release_notes(peer.url("/notes.html"), "Silent 1.0", h.ctx.client, h.ctx.events.release_notes),
                 [notes_done](std::exception_ptr) { *notes_done = true; });

  ASSERT_TRUE(h.pump_until([&] { return *manifest_done && *feed_done && *notes_done; }, std::chrono::seconds(120)));

  bool warned = false;
  for (const auto& l : logs.take())
    if (l.target == "VantrelHub::manifest" && l.level == log::Level::Warn &&
        l.message.rfind("remote manifest unavailable (", 0) == 0)
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(h.stored_ids().empty());  // the built-in catalog
  EXPECT_FALSE(h.state().catalog_refreshing());
  EXPECT_FALSE(h.ctx.feed_for("silent"));
  EXPECT_EQ(h.state().release_notes_title(), "Silent 1.0");
  ASSERT_EQ(h.state().release_notes_lines()->count(), 1);
  EXPECT_EQ(h.state().release_notes_lines()->lines()[0].text, "Could not load release notes.");
  unsetenv("all_proxy");
  unsetenv("no_proxy");
}
