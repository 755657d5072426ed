// A catalog of 50 applications whose feeds each answer after 300 ms: one
// catalog run loads the manifest, checks every feed and fetches every icon.
// Reported against the 300 ms floor (checking the feeds one after another
// would take 50 times the floor).
//
// The server is a small Asio one with a full-size listen backlog: the
// packaged cpp-httplib listens with a backlog of 5, so fifty connections
// opened at once would wait for SYN retransmissions and measure the server.
#include <QBuffer>
#include <QImage>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "catalog/hub_context.h"
#include "catalog_fixture.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "updates/catalog_loader.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Fifty feeds, each held for 300 ms, give the run its floor. Checked one at a time they would take
// 15 s.
constexpr int apps = 50;
constexpr auto feed_delay = milliseconds(300);

// A reply's body, and how long the server waits before sending it.
struct Reply {
  std::string body;
  milliseconds delay{0};
};

// GET only; one request per connection ("Connection: close").
class BenchServer {
 public:
  // Port 0 lets the system pick a free port, which port_ then records. The accept loop is spawned
  // before the two threads start io_.run(), so those threads find work waiting. Both threads can
  // run route_ at once.
  explicit BenchServer(std::function<Reply(const std::string& path)> route) : route_(std::move(route)), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping the context abandons any coroutine still waiting, so the threads can be joined.
  ~BenchServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Each connection gets a coroutine of its own, so a delayed reply never holds up accepting the
  // next connection.
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      std::string request;
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
      // The path lies between the first two spaces of the request line: "GET /feeds/app3.xml
      // HTTP/1.1" gives "/feeds/app3.xml".
      const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
      const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
      Reply reply = route_(path);
      // A timer rather than a sleep, so the thread stays free and all fifty delayed feeds wait
      // side by side.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io_, reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(reply.body)};
      co_await asio::async_write(socket, bufs, asio::use_awaitable);
    } catch (const std::exception&) {}
  }

  std::function<Reply(const std::string&)> route_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// Builds a fresh context, spawns one catalog load on its runtime and blocks until the completion
// handler fires, then reports the wall time and, through feeds_read, the number of feed entries
// stored.
double run_once(const std::string& base, size_t& feeds_read) {
  hub::HubContext ctx;
  ctx = hub::HubContext::create(std::make_shared<hub::TaskRuntime>(),
                                hub::HttpClient::create(hub::HttpClient::default_settings()).value(),
                                hub::test::recorded(std::make_shared<hub::test::RecordingEvents>()));
  std::promise<void> done;
  const auto t0 = steady_clock::now();
  asio::co_spawn(ctx.runtime->executor(), hub::load_catalog_from(ctx, base),
                 [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  const double secs = duration<double>(steady_clock::now() - t0).count();
  {
    // The feed table is read under its own mutex.
    std::lock_guard lock(ctx.feeds->mutex);
    feeds_read = ctx.feeds->entries.size();
  }
  ctx.runtime->shutdown();
  return secs;
}

}  // namespace

int main() {
  hub::log::init_with(hub::log::Filter::parse("warn").value(), std::nullopt, {}, false);
  // A home folder named by the process id, so the first run finds an empty icon cache and the
  // second run finds the first run's.
  const fs::path home = fs::temp_directory_path() / ("hub-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);

  // Atomic, because route_ runs on both server threads.
  std::atomic<int> icon_requests{0};
  const std::string icon = hub::test::png_image(256, 256);
  // Captured by reference and filled in only after the server exists. That is safe here because no
  // request arrives before the first run_once.
  std::string base;
  BenchServer server([&](const std::string& path) -> Reply {
    if (path == "/appcast/manifest.xml") {
      std::string m = "<manifest version=\"1\">";
      for (int i = 0; i < apps; ++i) {
        const std::string id = "app" + std::to_string(i);
        m += "<app id=\"" + id + "\" name=\"Bench " + id + "\"><icon src=\"" + base + "/icons/" + id + ".png\"/>" +
             "<feed platform=\"macos\" url=\"" + base + "/feeds/" + id + ".xml\"/></app>";
      }
      return {m + "</manifest>"};
    }
    // Feed replies are the only delayed ones. Each points its enclosure at "/d" plus the feed's
    // path.
    if (path.rfind("/feeds/", 0) == 0)
      return {"<rss><channel><item><version>1.0</version><enclosure url=\"" + base + "/d" + path +
                  "\"/></item></channel></rss>",
              feed_delay};
    // Every other path is treated as an icon and counted.
    ++icon_requests;
    return {icon};
  });
  base = server.base();

  const double floor = duration<double>(feed_delay).count();
  size_t feeds = 0;
  const double cold = run_once(base, feeds);  // icons fetched and scaled to 128 pixels
  const int fetched = icon_requests.load();
  std::printf("catalog of %d apps, feeds answering after %.0f ms\n", apps, floor * 1e3);
  std::printf("  first run  (%zu feeds read, %d icons fetched and scaled): %7.1f ms = %.2f x the floor\n", feeds,
              fetched, cold * 1e3, cold / floor);
  const double warm = run_once(base, feeds);  // icons found in the cache
  // The second run's fetches are the count beyond the first run's total, so 0 means every icon
  // came from the cache.
  std::printf("  second run (%zu feeds read, %d icons fetched, cache used): %7.1f ms = %.2f x the floor\n", feeds,
              icon_requests.load() - fetched, warm * 1e3, warm / floor);
  std::printf("  checking the feeds one after another would take %d x the floor\n", apps);

  // The error_code form keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
