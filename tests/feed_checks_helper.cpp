// Stands for the program in the tests and benchmark of catalog runs at scale:
// one catalog run, as the program makes it, under a descriptor limit of the
// caller's choosing and with a name server of the caller's (a mount
// namespace of its own whose /etc/resolv.conf is the given file):
//   feed_checks_helper RESOLV_CONF ENDPOINT SOFT_LIMIT HARD_LIMIT [SECONDS]
// It raises the soft limit at start as the program does, and prints one line
// per check ("checked\t<id>\t<status>\t<latest version>\t<message>"), the
// feed warnings ("warn\t<text>"), and at the end "figures\t<peak descriptors>
// \t<peak threads>\t<seconds to the last answer>\t<soft limit>". A run still
// going after SECONDS (default 600) is reported as it stands, with
// "unfinished" after the figures. Exit 0 when the report is out, 3 when the
// set-up failed.
#include <dirent.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/hub_context.h"
#include "dns_responder.h"
#include "recording_events.h"
#include "runtime/descriptors.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "updates/catalog_loader.h"

using namespace hub;

namespace {

int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n - 3;  // ".", ".." and the listing's own
}

int threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "feed_checks_helper: %s\n", why.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6)
    return fail("usage: feed_checks_helper RESOLV_CONF ENDPOINT SOFT_LIMIT HARD_LIMIT [SECONDS]");
  const int seconds_limit = argc == 6 ? std::atoi(argv[5]) : 600;
  // First, while this is the only thread: no lookup ever reaches the machine's resolver.
  std::string error;
  if (!test::use_private_resolver(argv[1], error)) return fail(error);
  const rlimit limit{std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("cannot set the descriptor limit");
  for (const char* name :
       {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  // As the program's start does.
  raise_descriptor_limit();
  const std::uint64_t soft = descriptor_limit();

  std::mutex out_mutex;
  std::vector<std::string> warnings;
  auto log_guard = log::init_with(
      log::Filter::info(), std::nullopt,
      [&](const log::Event& e) {
        if (e.level != log::Level::Warn || e.target != "VantrelHub::feeds") return;
        std::lock_guard lock(out_mutex);
        warnings.emplace_back(e.message);
      },
      false);

  std::atomic<bool> sampling{true};
  std::atomic<int> peak_fds{0}, peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_fds = std::max(peak_fds.load(), open_descriptors());
      peak_threads = std::max(peak_threads.load(), threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  auto events = std::make_shared<test::RecordingEvents>();
  auto client = HttpClient::create(HttpClient::default_settings());
  if (!client) return fail(client.error());
  HubContext ctx = HubContext::create(std::make_shared<TaskRuntime>(), client.value(), recorded(events));
  const auto start = std::chrono::steady_clock::now();
  std::promise<void> ended;
  asio::co_spawn(ctx.runtime->executor(), load_catalog_from(ctx, argv[2]),
                 [&ended](std::exception_ptr) { ended.set_value(); });
  const bool finished = ended.get_future().wait_for(std::chrono::seconds(seconds_limit)) == std::future_status::ready;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampling = false;
  sampler.join();

  for (const FeedResultUpdate& c : events->checked())
    std::printf("checked\t%s\t%d\t%s\t%s\n", c.tile.app_id.c_str(), static_cast<int>(c.status),
                c.latest_version.c_str(), c.message.c_str());
  {
    std::lock_guard lock(out_mutex);
    for (const auto& w : warnings) std::printf("warn\t%s\n", w.c_str());
  }
  std::printf("figures\t%d\t%d\t%.3f\t%llu%s\n", peak_fds.load(), peak_threads.load(), seconds,
              static_cast<unsigned long long>(soft), finished ? "" : "\tunfinished");
  std::fflush(stdout);
  if (!finished) std::_Exit(0);  // the tasks still hold the runtime
  ctx.runtime->shutdown();
  log_guard.reset();
  return 0;
}
