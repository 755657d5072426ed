// Support-log collection against plain tools, in the same run and on the same
// files. Not a test: nothing passes or fails.
//
//   collection: zip_logs over 1,000 log files totalling 2 GB (100 of them over
//               5 MiB) vs `cp -r` of the files it keeps plus `zip -r` of the
//               copy (time ratio, goal <= 1.2), and the collection's peak
//               resident memory (goal: about one 5 MiB tail above the start)
//
// The files live in the temporary folder; the part of a large file that is
// never read is a hole. With less than 6 GB free the tree shrinks to 200 MB;
// with less than 1 GB free the bench does not run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "installer_fixtures.h"
#include "support_logs/log_tree.h"
#include "support_logs/support_archive.h"

using namespace hub;
using namespace hub::test;
using namespace hub::bench;

namespace {

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// 1 MiB of log lines that vary like real ones, so zip works as hard as on a real log.
std::string log_block() {
  std::mt19937_64 rng(42);
  const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  const char* words[] = {"transfer", "asset", "render", "queue", "library", "sync", "cache", "timeline", "export"};
  std::string out;
  while (out.size() < (1u << 20)) {
    char line[256];
    int n = std::snprintf(
        line, sizeof line, "2025-01-31T%02u:%02u:%02u.%06uZ %s VantrelDepot::%s %s %llu of %llu (%u ms)\n",
        unsigned(rng() % 24), unsigned(rng() % 60), unsigned(rng() % 60), unsigned(rng() % 1000000), levels[rng() % 4],
        words[rng() % 9], words[rng() % 9], static_cast<unsigned long long>(rng() % 100000),
        static_cast<unsigned long long>(rng() % 1000000), unsigned(rng() % 5000));
    out.append(line, size_t(n));
  }
  out.resize(1u << 20);
  return out;
}

// `size` bytes; only the last `real` bytes are written, the rest is a hole.
void write_log(const fs::path& path, std::uint64_t size, std::uint64_t real, const std::string& block) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::perror(path.c_str());
  std::uint64_t at = size > real ? size - real : 0;
  while (at < size) {
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size() - at % block.size(), size - at));
    if (::pwrite(fd, block.data() + at % block.size(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      std::perror(path.c_str());
      break;
    }
    at += n;
  }
  ::close(fd);
}

}  // namespace

int main() {
  TempDir dir;
  const std::uint64_t free = free_bytes(dir.path());
  std::uint64_t total = 2'000'000'000, large_size = 16ull << 20;
  int large = 100;
  const char* scale = "";
  if (free < (1ull << 30)) {
    std::printf("support logs: skipped, only %s free in %s\n", format_size(free).c_str(), dir.path().c_str());
    return 0;
  }
  if (free < 6'000'000'000ull) {
    total = 200'000'000, large_size = 8ull << 20, large = 20;
    scale = " (shrunk: little disk space)";
  }
  const int files = 1'000, small = files - large;

  fs::path home = dir.path() / "home", tmp = dir.path() / "tmp";
  fs::path logs = home / "Library" / "Application Support" / "VantrelDepot" / "logs";
  for (const auto& d : {home / "Desktop", tmp, logs / "daily", logs / "crashes"}) fs::create_directories(d);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("VANTREL_HUB_TOOLS_DIR", tool("").c_str(), 1);
  make_bundle(home / "Applications", "Vantrel Depot.app", "1.8.0");

  const std::string block = log_block();
  const std::uint64_t small_size = (total - std::uint64_t(large) * large_size) / std::uint64_t(small);
  for (int i = 0; i < large; ++i)
    write_log(logs / ("big-" + std::to_string(i) + ".log"), large_size, log_tail_bytes + (1u << 20), block);
  for (int i = 0; i < small; ++i) {
    fs::path folder = i % 3 == 0 ? logs : i % 3 == 1 ? logs / "daily" : logs / "crashes";
    write_log(folder / ("depot-" + std::to_string(i) + ".log"), small_size, small_size, block);
  }

  AppRecord depot;
  depot.id = "depot";
  depot.name = "Vantrel Depot";
  depot.bundle_name = "Vantrel Depot.app";

  // What the collection keeps, as files, for the plain tools to copy and zip.
  fs::path kept = dir.path() / "kept" / "Vantrel Depot";
  LogTally tally;
  copy_log_tree({"Vantrel Depot", logs.parent_path()}, kept, std::chrono::system_clock::now() - std::chrono::hours(1),
                tally);

  TaskRuntime rt;
  const long rss_start = status_kb("VmRSS:");
  double best_ours = 1e9, best_tools = 1e9, best_copy = 1e9, best_cp = 1e9;
  long rss_peak = 0;
  bool ok = true;
  // Rounds alternate between the tools and the collection; the best of each
  // counts, as other work on the machine only ever adds time. Every timed
  // step starts with nothing waiting to be written back, so that one step's
  // dirty pages do not slow the next.
  for (int round = 0; round < 3; ++round) {
    fs::path copy = dir.path() / "copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    ::sync();
    double cp = run_shell("cp -r '" + kept.string() + "' '" + copy.string() + "/'");
    ::sync();
    double zip = run_shell("cd '" + copy.string() + "' && zip -r -X -q '" + (dir.path() / "tools.zip").string() +
                           "' 'Vantrel Depot'");
    fs::remove_all(copy);
    fs::remove(dir.path() / "tools.zip");
    best_tools = std::min(best_tools, cp + zip);
    best_cp = std::min(best_cp, cp);

    // The copy step alone, against cp -r.
    LogTally again;
    ::sync();
    auto t = Clock::now();
    copy_log_tree({"Vantrel Depot", logs.parent_path()}, copy / "Vantrel Depot",
                  std::chrono::system_clock::now() - std::chrono::hours(1), again);
    best_copy = std::min(best_copy, seconds_since(t));
    fs::remove_all(copy);

    ::sync();
    reset_peak_rss();
    t = Clock::now();
    auto made = run_task(rt, zip_logs(rt, {depot}, "bench\n"));
    double ours = seconds_since(t);
    long peak = status_kb("VmHWM:");
    if (!made.ok()) {
      std::fprintf(stderr, "collection failed: %s\n", made.error().c_str());
      ok = false;
      break;
    }
    ok = ok && made.value().files == tally.copied;
    fs::remove(made.value().path);
    best_ours = std::min(best_ours, ours);
    rss_peak = std::max(rss_peak, peak);
  }
  rt.shutdown();

  std::printf(
      "support logs of %d files, %s (%d over 5 MiB)%s, %s kept: cp -r + zip -r %.2f s, ours %.2f s, "
      "time ratio %.2f (goal <= 1.20)%s\n",
      files, format_size(total).c_str(), large, scale, format_size(tally.bytes).c_str(), best_tools, best_ours,
      best_ours / best_tools, ok ? "" : " [FAILED]");
  std::printf("support logs copy step alone: cp -r %.2f s, copy_log_tree %.2f s, time ratio %.2f\n", best_cp, best_copy,
              best_copy / best_cp);
  std::printf(
      "support logs peak resident memory: %.1f MB before, %.1f MB at most during a collection, "
      "increase %.1f MB (goal: about one 5 MiB tail)\n",
      rss_start / 1024.0, rss_peak / 1024.0, (rss_peak - rss_start) / 1024.0);
  return 0;
}
