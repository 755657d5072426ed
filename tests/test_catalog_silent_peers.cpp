// Peers that accept a connection and never answer: every request ends at its
// own limit (15 s manifest, 20 s feed and release notes) with the usual outcome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <thread>

#include "catalog_fixture.h"
#include "runtime/runtime.h"
#include "updates/catalog_loader.h"
#include "updates/release_note_events.h"
#include "updates/release_notes.h"

using namespace hub;
using namespace hub::test;

namespace {

// Accepts connections and keeps them open without a byte of answer.
class SilentPeer {
 public:
  // Binds to loopback with port 0 (left zero by value-initialising addr), so the kernel picks a
  // free port, which getsockname reads back.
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
    // Accepted sockets are kept open and never read or written, so every client waits for an
    // answer until its own limit ends the request. The loop ends only when accept fails, which the
    // destructor causes.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  // shutdown makes the blocked accept fail and end the thread. Joining before closing held_ keeps
  // the thread from appending while the vector is walked.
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

// All three requests run at once against the same silent peer. Each completion handler sets its
// flag whether the task ended normally or by an exception.
TEST(SilentPeers, EveryRequestEndsWithItsOutcome) {
  NoOutsideNetwork no_network;  // the built-in catalog's addresses stay unreached
  TempHome home;
  LogCapture logs;
  SilentPeer peer;
  Harness h;

  auto manifest_done = std::make_shared<std::atomic<bool>>(false);
  auto feed_done = std::make_shared<std::atomic<bool>>(false);
  auto notes_done = std::make_shared<std::atomic<bool>>(false);
  auto ex = h.ctx.runtime->executor();
  asio::co_spawn(ex, load_catalog_from(h.ctx, peer.url()),
                 [manifest_done](std::exception_ptr) { *manifest_done = true; });

  // A catalog of its own for the silent feed.
  AppRecord silent;
  silent.id = "silent";
  silent.name = "Vantrel Silent";
  silent.bundle_name = "Vantrel Silent.app";
  silent.feed_url = peer.url("/feed.xml");
  // Only the catalog pointer of the copy is replaced, so the feed check sees a catalog holding
  // just the silent record and not h's catalog.
  HubContext own = h.ctx;
  own.catalog = std::make_shared<SharedCatalog>();
  own.catalog->records.push_back(silent);
  asio::co_spawn(ex, check_app_feed(own, silent, 0), [feed_done](std::exception_ptr) { *feed_done = true; });
  asio::co_spawn(ex,
                 load_release_notes(peer.url("/notes.html"), "Silent 1.0", h.ctx.client,
                                    h.ctx.events.get<ReleaseNotesEvents>(), 1),
                 [notes_done](std::exception_ptr) { *notes_done = true; });

  // 120 s leaves room above the 15 s and 20 s limits of the requests, which run concurrently.
  ASSERT_TRUE(wait_until([&] { return *manifest_done && *feed_done && *notes_done; }, std::chrono::seconds(120)));

  bool warned = false;
  // rfind at position 0 tests that the message starts with the prefix.
  for (const auto& l : logs.take())
    if (l.target == "VantrelHub::manifest" && l.level == log::Level::Warn &&
        l.message.rfind("remote manifest unavailable (", 0) == 0)
      warned = true;
  EXPECT_TRUE(warned);
  // The manifest failed, so the stored ids come from the built-in catalog.
  EXPECT_FALSE(h.stored_ids().empty());  // the built-in catalog
  // The refreshing flag went up once and down once, even though the run failed.
  EXPECT_EQ(h.events->refreshing(), (std::vector<bool>{true, false}));
  // A feed that never answered leaves no stored feed for "silent", but the check still reports the
  // app as Unavailable with its message.
  EXPECT_FALSE(h.ctx.feed_for("silent"));
  auto silent_check = h.events->checked_of("silent");
  ASSERT_TRUE(silent_check);
  EXPECT_EQ(silent_check->status, AppStatus::Unavailable);
  EXPECT_EQ(silent_check->message, "No release published yet");
  auto notes = h.events->release_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Silent 1.0");
  // A failed load still reports its title, with the fallback text as its only line.
  EXPECT_EQ(notes[0].lines, (std::vector<NoteLine>{{1, "Could not load release notes."}}));
}
