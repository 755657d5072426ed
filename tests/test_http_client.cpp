/*
 * Exercises the runtime's HTTP client against a local test server, one behaviour per test: request
 * headers and bodies, the redirect limit, which URL schemes are refused, timeouts, streaming into
 * callbacks, many transfers at once, body size limits and how often the client's thread wakes
 * while idle. Each test gets a fresh fixture with a task runtime, a server and one client. Its get
 * helper starts the client's coroutine on the runtime's executor and blocks the test thread until
 * the completion handler hands back the result. Server routes must be registered before
 * server.start(), so every test adds its handlers first and then starts the server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "test_server.h"
#include "wait_until.h"

using namespace hub;
using namespace std::chrono_literals;

namespace {

// Members are built in the order declared, so the runtime and server exist before the client is
// created, and the client is destroyed first.
struct Fixture : ::testing::Test {
  TaskRuntime rt;
  test::TestServer server;
  HttpClientHandle client = HttpClient::create(HttpClient::default_settings()).value();

  // Runs one request and waits for it. The completion handler fulfils a promise that lives on this
  // stack frame; capturing it by reference works only because f.get() blocks until the handler has
  // run.
  Result<HttpResponse> get(const std::string& url, HttpOptions options = {}) {
    std::promise<Result<HttpResponse>> p;
    auto f = p.get_future();
    asio::co_spawn(rt.executor(), client->get(url, std::move(options)),
                   [&](std::exception_ptr, Result<HttpResponse> r) { p.set_value(std::move(r)); });
    return f.get();
  }
};

}  // namespace

TEST_F(Fixture, SendsUserAgentAndAcceptAndReadsBody) {
  std::string ua, accept;
  server.server().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    ua = req.get_header_value("User-Agent");
    accept = req.get_header_value("Accept");
    res.set_content("hi there", "text/plain");
  });
  // A second route is registered so that the server has more than one path, while /nope still
  // matches none of them.
  server.serve("/missing-elsewhere", "x");
  server.start();
  auto r = get(server.url("/hello"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(ua, "VantrelHub/4.1.2");
  EXPECT_EQ(accept, "*/*");

  // A 404 is still an ok Result carrying the status: only transport failures make the Result fail,
  // and success() is where a caller tells the status apart.
  auto missing = get(server.url("/nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
}

TEST_F(Fixture, FollowsAtMostTenRedirects) {
  // /r/N redirects to /r/N-1 and /r/0 answers, so the path's number is how many redirects are left
  // before the body.
  server.server().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) res.set_content("landed", "text/plain");
    else res.set_redirect("/r/" + std::to_string(n - 1));
  });
  server.start();
  // /r/10 takes exactly ten redirects (10 → 9 → … → 0), which is the most allowed, and the
  // response's url is where the chain ended.
  auto ten = get(server.url("/r/10"));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->body, "landed");
  EXPECT_EQ(ten->url, server.url("/r/0"));
  // /r/11 needs eleven redirects, one more than the limit, so the request fails instead of
  // landing.
  EXPECT_FALSE(get(server.url("/r/11")).ok());
}

TEST_F(Fixture, FetchesOnlyHttpAndHttps) {
  server.server().Get("/to-file",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  server.start();
  // Each of these schemes must fail before any request is made; none of them points at the test
  // server.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = get(url);
    EXPECT_FALSE(r.ok()) << url;
  }
  auto r = get(server.url("/to-file"));
  // A redirect to a file URL may fail or return some body, but it must never return the contents
  // of that local file.
  EXPECT_TRUE(!r.ok() || r->body.find("root:") == std::string::npos);
}

TEST_F(Fixture, OverallTimeoutAndStallAbort) {
  // Shared with the server threads, which may outlive this test body.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server.server().Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
    // Blocks the server thread until the test body sets the flag, so the 300 ms overall timeout is
    // the only way this request can finish early.
    test::wait_until([&] { return release->load(); });
    res.set_content("late", "text/plain");
  });
  server.server().Get("/stall", [release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [release](size_t offset, httplib::DataSink& sink) {
      // The first call sends five bytes and every later call waits, so the transfer starts and
      // then stops moving, which only the stall timeout can catch.
      if (offset == 0) return sink.write("start", 5);
      test::wait_until([&] { return release->load(); });
      sink.done();
      return true;
    });
  });
  server.start();
  HttpOptions limited;
  limited.timeout = 300ms;
  auto r = get(server.url("/slow"), limited);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

  HttpOptions stall;
  stall.stall_timeout = std::chrono::seconds(1);
  auto s = get(server.url("/stall"), stall);
  EXPECT_FALSE(s.ok());
  *release = true;
}

TEST_F(Fixture, ChunksStreamToTheSinkAndCanAbort) {
  // 3 << 20 is 3 MiB, enough that the body arrives in many chunks.
  std::string big(3 << 20, 'z');
  server.serve("/big", big);
  server.start();
  std::string received;
  std::optional<std::uint64_t> length;
  HttpOptions o;
  o.on_head = [&](const HttpResponseHead& h) {
    length = h.content_length;
    return true;
  };
  o.on_chunk = [&](std::string_view c) {
    received.append(c);
    return true;
  };
  auto r = get(server.url("/big"), o);
  ASSERT_TRUE(r.ok()) << r.error();
  // When on_chunk takes the data, the body is handed to the callback instead of collected, so the
  // response body is empty.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received.size(), big.size());
  // on_head sees the stated Content-Length before any chunk is passed on.
  EXPECT_EQ(length, big.size());

  HttpOptions abort;
  // Returning false from on_chunk ends the transfer, and the request then reports a failure.
  abort.on_chunk = [](std::string_view) { return false; };
  EXPECT_FALSE(get(server.url("/big"), abort).ok());
}

TEST_F(Fixture, ManyRequestsRunAtOnce) {
  // Each request is held until more requests are in flight than there are
  // workers (or a minute passes): that only happens when no worker waits on a transfer.
  std::atomic<int> inside{0}, most{0};
  // Two more than the worker count: this is reached only if requests do not each hold a worker for
  // the whole transfer.
  constexpr int wanted = TaskRuntime::worker_threads + 2;
  server.server().Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++inside;
    int prev = most.load();
    // Raises most to now unless another thread has already stored a larger value;
    // compare_exchange_weak reloads prev on each failure.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {}
    test::wait_until([&] { return most.load() >= wanted; });
    --inside;
    res.set_content("ok", "text/plain");
  });
  server.start();
  constexpr int n = 12;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < n; ++i) {
    // Twelve requests are started without waiting, so all are in flight at once; the last
    // completion handler fulfils the promise.
    asio::co_spawn(rt.executor(), client->get(server.url("/wait")), [&](std::exception_ptr, Result<HttpResponse> r) {
      EXPECT_TRUE(r.ok());
      if (++done == n) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_GE(most.load(), wanted);
}

// A collected body ends at its limit whether it comes chunked or with a
// stated length; a stated length over the limit fails before any of the body
// is read, and a longer body is not read to its end.
TEST_F(Fixture, CollectedBodiesStopAtTheirLimit) {
  // The limit is 1 MiB; huge is 200 MiB, far more than socket buffers could hold.
  constexpr std::uint64_t limit = 1 << 20;
  constexpr std::uint64_t huge = 200ull << 20;
  struct Shared {
    std::atomic<std::uint64_t> served{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  auto shared = std::make_shared<Shared>();
  // /length/N and /chunked/N: N bytes in pieces of 64 KiB.
  server.server().Get(R"(/(length|chunked)/(\d+))", [shared](const httplib::Request& req, httplib::Response& res) {
    const std::uint64_t n = std::stoull(req.matches[2]);
    auto piece = [shared, n](std::uint64_t offset, httplib::DataSink& sink) {
      // The last piece is shorter: for limit + 1 bytes, sixteen pieces of 64 KiB are followed by a
      // piece of one byte.
      const std::string data(std::min<std::uint64_t>(64 << 10, n - offset), 'x');
      shared->served += data.size();
      return sink.write(data.data(), data.size());
    };
    if (req.matches[1] == "length") {
      res.set_content_provider(n, "text/plain",
                               [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
    } else {
      res.set_chunked_content_provider("text/plain", [piece, n](size_t offset, httplib::DataSink& sink) {
        // The chunked provider has no stated length, so it ends the stream itself once offset
        // reaches n.
        if (offset >= n) {
          sink.done();
          return true;
        }
        return piece(offset, sink);
      });
    }
  });
  // States a huge length, then sends nothing until the test ends.
  server.server().Get("/stated", [shared](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(huge, "text/plain", [shared](size_t, size_t, httplib::DataSink&) {
      std::unique_lock lock(shared->mutex);
      // Holds the connection open for up to 60 s, or until the test releases it; returning false
      // then ends the response without a body.
      shared->cv.wait_for(lock, 60s, [&] { return shared->released; });
      return false;
    });
  });
  server.start();
  // The destructor runs on every exit from the test, an ASSERT's early return included, so the
  // /stated handler never waits out its whole 60 s.
  struct Release {
    std::shared_ptr<Shared> s;
    ~Release() {
      std::lock_guard lock(s->mutex);
      s->released = true;
      s->cv.notify_all();
    }
  } release{shared};

  const std::string at = std::to_string(limit), over = std::to_string(limit + 1), far = std::to_string(huge);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/length/" + at, true},   {"/chunked/" + at, true},   {"/length/" + over, false}, {"/chunked/" + over, false},
      {"/length/" + far, false}, {"/chunked/" + far, false}, {"/stated", false},
  };
  for (const auto& c : cases) {
    // Reset for each case, so served counts only what this request caused the server to send.
    shared->served = 0;
    HttpOptions o;
    o.max_body = limit;
    o.timeout = 10s;  // only reached when the stated length is not looked at
    auto r = get(server.url(c.path), o);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(r->body.size(), limit) << c.path;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind at position 0 returns 0 only when the error starts with this text, so this is a prefix
    // check.
    EXPECT_EQ(r.error().rfind("response too large for url (" + server.url(c.path) + ")", 0), 0u)
        << c.path << ": " << r.error();
    // What the server got out before the client hung up: socket buffers at most.
    EXPECT_LT(shared->served.load(), 32u << 20) << c.path;
  }
}

namespace {

// Context switches of this process's threads named `name`: each wake-up of a
// sleeping thread is one.
long wake_ups_of(const std::string& name) {
  // Linux only: each thread of this process has a folder under /proc/self/task holding its name
  // (comm) and its context switch counts (status).
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // Threads with another name are skipped, as are those whose comm file cannot be read.
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

}  // namespace

// With nothing to transfer the client's thread sleeps until a request comes;
// it used to wake four times a second.
TEST_F(Fixture, IdleClientThreadSleepsUntilARequest) {
  server.serve("/one", "1");
  server.start();
  // The first request makes sure the client's thread exists and has run before the counting
  // starts.
  ASSERT_TRUE(get(server.url("/one")).ok());
  const long before = wake_ups_of("hub-http");
  // A total of zero means no thread with that name was found.
  ASSERT_GT(before, 0) << "no client thread found";
  std::this_thread::sleep_for(3s);  // the span over which wake-ups are counted
  // Allows at most two wake-ups over the three seconds of idling.
  EXPECT_LE(wake_ups_of("hub-http") - before, 2);

  // A request still wakes it at once.
  auto r = get(server.url("/one"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "1");
}
