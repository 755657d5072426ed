#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "test_server.h"

using namespace hub;
using namespace std::chrono_literals;

namespace {

struct Fixture : ::testing::Test {
  TaskRuntime rt;
  test::TestServer server;
  HttpClientHandle client = HttpClient::create(HttpClient::default_settings()).value();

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
  server.serve("/missing-elsewhere", "x");
  server.start();
  auto r = get(server.url("/hello"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(ua, "VantrelHub/4.1.2");
  EXPECT_EQ(accept, "*/*");

  auto missing = get(server.url("/nope"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
}

TEST_F(Fixture, FollowsAtMostTenRedirects) {
  server.server().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) res.set_content("landed", "text/plain");
    else res.set_redirect("/r/" + std::to_string(n - 1));
  });
  server.start();
  auto ten = get(server.url("/r/10"));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->body, "landed");
  EXPECT_EQ(ten->url, server.url("/r/0"));
  EXPECT_FALSE(get(server.url("/r/11")).ok());
}

TEST_F(Fixture, FetchesOnlyHttpAndHttps) {
  server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  server.start();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = get(url);
    EXPECT_FALSE(r.ok()) << url;
  }
  auto r = get(server.url("/to-file"));
  EXPECT_TRUE(!r.ok() || r->body.find("root:") == std::string::npos);
}

TEST_F(Fixture, OverallTimeoutAndStallAbort) {
  std::atomic<bool> release{false};
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("start", 5);
      for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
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
  release = true;
}

TEST_F(Fixture, ChunksStreamToTheSinkAndCanAbort) {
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
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received.size(), big.size());
  EXPECT_EQ(length, big.size());

  HttpOptions abort;
  abort.on_chunk = [](std::string_view) { return false; };
  EXPECT_FALSE(get(server.url("/big"), abort).ok());
}

TEST_F(Fixture, ManyRequestsRunAtOnce) {
  // Each request is held until more requests are in flight than there are
  // workers (or 5 s pass): that only happens when no worker waits on a transfer.
  std::atomic<int> inside{0}, most{0};
  constexpr int wanted = TaskRuntime::worker_threads + 2;
  server.server().Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++inside;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    for (int i = 0; i < 100 && most.load() < wanted; ++i) std::this_thread::sleep_for(50ms);
    --inside;
    res.set_content("ok", "text/plain");
  });
  server.start();
  constexpr int n = 12;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(rt.executor(), client->get(server.url("/wait")), [&](std::exception_ptr, Result<HttpResponse> r) {
      EXPECT_TRUE(r.ok());
      if (++done == n) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_GE(most.load(), wanted);
}
