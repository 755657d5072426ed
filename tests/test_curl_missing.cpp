// A machine without libcurl (a test build's override names a file that is
// not there): every request fails with the loader's reason, nothing hangs,
// and the client shuts down. A program of its own, as the library is loaded
// once per process.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <string>

#include "runtime/curl_library.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "temp_dir.h"
#include "test_server.h"

using namespace hub;
using namespace std::chrono_literals;

TEST(MissingLibcurl, EveryRequestFailsWithTheLoadersReason) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "libcurl.so.4").string();
  test::SavedEnv env;
  env.set("VANTREL_HUB_CURL_LIBRARY", missing);
  // Held and never released, as when the window never shows a frame: the
  // hold's limit still lets the loading go on.
  hold_curl_library(100ms);

  int asked = 0;
  test::TestServer server;
  server.server().Get("/hello", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content("hi", "text/plain");
  });
  server.start();

  TaskRuntime rt;
  auto client = HttpClient::create(HttpClient::default_settings());
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string expected =
      missing + " could not be loaded: " + missing + ": cannot open shared object file: No such file or directory";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::promise<Result<HttpResponse>> p;
    auto f = p.get_future();
    asio::co_spawn(rt.executor(), client.value()->get(server.url("/hello")),
                   [&](std::exception_ptr, Result<HttpResponse> r) { p.set_value(std::move(r)); });
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    const auto r = f.get();
    ASSERT_FALSE(r.ok()) << r->body;
    EXPECT_EQ(r.error(), expected);
  }
  std::promise<Result<HttpResponse>> direct;
  client.value()->start_get(server.url("/hello"), {}, [&](Result<HttpResponse> r) { direct.set_value(std::move(r)); });
  auto f = direct.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), expected);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(curl_library().error(), expected);
  // The client goes with a request just made: its thread ends all the same.
  client.value()->start_get(server.url("/hello"), {}, [](Result<HttpResponse>) {});
  client.value().reset();
}
