// Peak resident memory of a catalog run whose manifest endpoint answers with a
// huge body (200 MiB by default; HUB_BENCH_BODY_MB changes it), once with a
// stated length and once chunked. The server makes the body as it sends it,
// so the figure is the client's: what it collects, copies and parses. The
// body's comment is spaces, or with HUB_BENCH_BODY_FILL=app "<app" over and
// over (a body within the limit, HUB_BENCH_BODY_MB=8, reaches the reader).
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "catalog/hub_context.h"
#include "recording_events.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "test_server.h"
#include "updates/catalog_loader.h"

namespace fs = std::filesystem;

using hub::bench::reset_peak_rss;
using hub::bench::status_kb;

namespace {

// A manifest of `size` bytes: one application after a long comment of
// `fill` repeated, so the whole body has to be read before the application
// is found.
void serve_manifest(hub::test::TestServer& server, std::uint64_t size, const std::string& fill) {
  static const std::string head = "<manifest version=\"1\"><!--";
  static const std::string tail = "--><app id=\"a\" name=\"A\"/></manifest>";
  std::string block;
  while (block.size() < (64u << 10)) block += fill;
  auto piece = [size, block](std::uint64_t offset, httplib::DataSink& sink) {
    std::string data;
    if (offset == 0) data = head;
    const std::uint64_t pad_end = size - tail.size();
    if (offset + data.size() < pad_end)
      data.append(block, 0, std::min<std::uint64_t>(pad_end - offset - data.size(), (64u << 10) - data.size()));
    if (offset + data.size() == pad_end) data += tail;
    return sink.write(data.data(), data.size());
  };
  server.server().Get("/length/appcast/manifest.xml", [piece, size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/xml",
                             [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  });
  server.server().Get("/chunked/appcast/manifest.xml", [piece, size](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/xml", [piece, size](size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
        return true;
      }
      return piece(offset, sink);
    });
  });
}

}  // namespace

int main() {
  std::mutex mutex;
  std::string warning;
  auto guard = hub::log::init_with(
      hub::log::Filter::parse("warn").value(), std::nullopt,
      [&](const hub::log::Event& e) {
        std::lock_guard lock(mutex);
        if (e.target == "VantrelHub::manifest") warning = std::string(e.message);
      },
      false);
  // The built-in catalog's feeds, fetched after the fallback, go to a closed local port.
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  setenv("no_proxy", "127.0.0.1", 1);
  const fs::path home = fs::temp_directory_path() / ("hub-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);

  const char* mb = std::getenv("HUB_BENCH_BODY_MB");
  const std::uint64_t size = (mb && *mb ? std::strtoull(mb, nullptr, 10) : 200) << 20;
  const char* fill = std::getenv("HUB_BENCH_BODY_FILL");
  const bool app_fill = fill && std::strcmp(fill, "app") == 0;
  hub::test::TestServer server;
  serve_manifest(server, size, app_fill ? "<app" : " ");
  server.start();

  for (const char* mode : {"length", "chunked"}) {
    auto ctx = hub::HubContext::create(std::make_shared<hub::TaskRuntime>(),
                                       hub::HttpClient::create(hub::HttpClient::default_settings()).value(),
                                       hub::test::recorded(std::make_shared<hub::test::RecordingEvents>()));
    const long before = status_kb("VmRSS:");
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    std::promise<void> done;
    asio::co_spawn(ctx.runtime->executor(), hub::load_catalog_from(ctx, server.url(std::string("/") + mode)),
                   [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = status_kb("VmHWM:");
    ctx.runtime->shutdown();
    std::lock_guard lock(mutex);
    std::printf(
        "manifest of %llu MiB (%s, comment of %s): peak resident %.1f MB, %.1f MB over the start, %.2f s\n  %s\n",
        static_cast<unsigned long long>(size >> 20), mode, app_fill ? "\"<app\"" : "spaces", peak / 1024.0,
        (peak - before) / 1024.0, secs,
        warning.empty() ? "(no warning: the remote manifest was used)" : warning.c_str());
    warning.clear();
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
