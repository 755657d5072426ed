// The readers against the bodies that cost most within their 8 MiB limits:
// the CPU seconds of one reading of a document with 10,000, 40,000 and
// 100,000 attributes on one element, per reader; the CPU seconds of 8 MiB of
// elements that each carry as many attributes as a reader takes; and the peak
// memory of the 381,297-application manifest (8 MiB of `<app id="a"
// name="A"/>`): the reader alone, and a whole catalog run (fetch from a
// loopback server, records, the catalog, every application's check) with
// events that only count. Each figure comes from a fresh child process.
// Reports figures only.
//
// Before the screening pass and the bounded checks (same machine, 8 cores):
// 10,000 / 40,000 / 100,000 attributes took 0.07 / 1.3 / 7.4 s of CPU in the
// manifest reader, 0.21 / 13.7 / 124 s in the update feed's and 0.22 / 13.9 /
// 122 s in the announcement feed's, all read; the 381,297-application
// manifest peaked at +272 MB in the reader and +447 MB in a catalog run
// (23.7 s). After: every flood refused in under a millisecond, +175 MB (the
// records themselves) and +204 MB (5 s).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "announce/announcement_feed.h"
#include "base/xml_doc.h"
#include "bench_support.h"
#include "catalog/appcast.h"
#include "catalog/hub_context.h"
#include "catalog/manifest.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "test_server.h"
#include "updates/catalog_events.h"
#include "updates/catalog_loader.h"

using namespace hub;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `work` in a forked child and returns the line it reports.
std::string in_child(const std::function<std::string()>& work) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string line = work();
    (void)!write(out[1], line.data(), line.size());
    _exit(0);
  }
  close(out[1]);
  std::string line;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return line.empty() ? "child failed" : line;
}

std::string attributes(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=\"\"";
  return s;
}

struct ReaderUnderTest {
  const char* name;
  // The document with `attrs` on the one element a record reads.
  std::function<std::string(const std::string& attrs)> document;
  std::function<bool(const std::string&)> reads;
};

const ReaderUnderTest readers[] = {
    {"manifest", [](const std::string& a) { return "<manifest><app id=\"a\" name=\"A\"" + a + "/></manifest>"; },
     [](const std::string& t) { return parse_manifest(t).ok(); }},
    {"update feed",
     [](const std::string& a) {
       return "<rss><channel><item><version>1</version><enclosure url=\"u\"" + a + "/></item></channel></rss>";
     },
     [](const std::string& t) { return read_update_feed(t).ok(); }},
    {"announcement feed",
     [](const std::string& a) { return "<rss><channel><item" + a + "><title>t</title></item></channel></rss>"; },
     [](const std::string& t) { return announce::read_announcement_feed(t).ok(); }},
};

std::string time_reading(const ReaderUnderTest& reader, const std::string& text) {
  return in_child([&] {
    const double start = cpu_seconds();
    const bool read = reader.reads(text);
    char line[128];
    std::snprintf(line, sizeof line, "%9.4f s CPU  (%s)", cpu_seconds() - start, read ? "read" : "refused");
    return std::string(line);
  });
}

// Counts what a catalog run tells, as a window would take it in.
class CountingEvents final : public CatalogEvents {
 public:
  std::atomic<size_t> checked{0};
  std::atomic<size_t> replaced{0};
  void on_refreshing(bool) override {}
  void on_catalog_replaced(const std::vector<AppRecord>& records, std::shared_ptr<OneShot::Sender> shown) override {
    replaced = records.size();
    shown->complete();
  }
  void on_app_checked(FeedResultUpdate) override { ++checked; }
  void on_download_only(DownloadOnlyUpdate) override { ++checked; }
};

std::string catalog_run_peak(const std::string& manifest, size_t apps) {
  return in_child([&]() -> std::string {
    // Left to the child's exit: a run that did not end may still hold them.
    auto* home = new test::TempDir;
    setenv("HOME", home->path().c_str(), 1);
    auto* server = new test::TestServer;
    server->serve("/appcast/manifest.xml", manifest, "application/xml");
    server->start();
    auto events = std::make_shared<CountingEvents>();
    HubEvents all;
    all.set<CatalogEvents>(events);
    HubContext ctx = HubContext::create(std::make_shared<TaskRuntime>(),
                                        HttpClient::create(HttpClient::default_settings()).value(), std::move(all));
    bench::reset_peak_rss();
    const long before = bench::status_kb("VmRSS:");
    const auto start = bench::Clock::now();
    const double cpu_start = cpu_seconds();
    auto done = std::make_shared<std::atomic<bool>>(false);
    ctx.runtime->spawn([](HubContext c, std::string base, std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
      auto run = load_catalog_from(std::move(c), std::move(base));
      co_await std::move(run);
      *d = true;
    }(ctx, server->url(), done));
    while (!*done && bench::seconds_since(start) < 600) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long peak = bench::status_kb("VmHWM:");
    char line[256];
    std::snprintf(line, sizeof line, "peak +%ld MB, %.1f s, %.1f s CPU, %zu of %zu checked%s", (peak - before) / 1024,
                  bench::seconds_since(start), cpu_seconds() - cpu_start, events->checked.load(), apps,
                  *done ? "" : " (stopped waiting)");
    new HubContext(std::move(ctx));
    return line;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("One element with N attributes, one reading each (fresh process):\n");
  for (size_t count : {size_t{10000}, size_t{40000}, size_t{100000}}) {
    if (quick && count > 10000) break;
    const std::string attrs = attributes(count);
    for (const auto& reader : readers) {
      const std::string text = reader.document(attrs);
      std::printf("  %-18s %6zu attributes (%4zu KB): %s\n", reader.name, count, text.size() / 1024,
                  time_reading(reader, text).c_str());
      std::fflush(stdout);
    }
  }

  std::printf("8 MiB of elements with up to %zu attributes each:\n", xml::max_attributes);
  const std::string at_bound = attributes(xml::max_attributes - 2);
  for (const auto& reader : readers) {
    std::string text = reader.document(at_bound);
    // Repeats the element that carries them up to 8 MiB.
    const size_t element_start = text.find(reader.name[0] == 'm' ? "<app" : reader.name[0] == 'u' ? "<item" : "<item");
    const size_t element_end = text.find(reader.name[0] == 'm' ? "</manifest>" : "</channel>");
    const std::string element = text.substr(element_start, element_end - element_start);
    std::string body = text.substr(0, element_start);
    while (body.size() + element.size() + 32 < (8u << 20)) body += element;
    body += text.substr(element_end);
    std::printf("  %-18s (%4zu KB): %s\n", reader.name, body.size() / 1024, time_reading(reader, body).c_str());
    std::fflush(stdout);
  }

  constexpr size_t apps = 381297;
  std::string manifest = "<manifest>";
  for (size_t i = 0; i < apps; ++i) manifest += "<app id=\"a\" name=\"A\"/>";
  manifest += "</manifest>";
  std::printf("The %zu-application manifest (%zu bytes):\n", apps, manifest.size());
  std::printf("  reader alone:  %s\n", in_child([&] {
                                         malloc_trim(0);
                                         bench::reset_peak_rss();
                                         const long before = bench::status_kb("VmRSS:");
                                         const double start = cpu_seconds();
                                         const auto r = parse_manifest(manifest);
                                         char line[160];
                                         std::snprintf(line, sizeof line, "peak +%ld MB, %.2f s CPU, %zu records",
                                                       (bench::status_kb("VmHWM:") - before) / 1024,
                                                       cpu_seconds() - start, r.ok() ? r.value().size() : 0);
                                         return std::string(line);
                                       }).c_str());
  std::fflush(stdout);
  if (!quick) std::printf("  catalog run:   %s\n", catalog_run_peak(manifest, apps).c_str());
  return 0;
}
