#pragma once
// Fixtures for the support-log tests: a home folder with installed bundles
// and log folders, the tools' environment, and reading archives with unzip.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "installer_fixtures.h"
#include "saved_env.h"
#include "temp_dir.h"

namespace hub::test {

namespace fs = std::filesystem;

// Sets a file's modification time to `age` before now.
inline void set_age(const fs::path& file, std::chrono::system_clock::duration age) {
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// `size` bytes of numbered 97-byte lines; the last line is cut short when
// `size` is not a multiple of 97.
inline std::string numbered_lines(size_t size) {
  std::string out;
  out.reserve(size + 97);
  for (size_t i = 0; out.size() < size; ++i) {
    std::string number = std::to_string(i);
    out += std::string(8 - std::min<size_t>(8, number.size()), '0') + number + std::string(88, 'x') + "\n";
  }
  out.resize(size);
  return out;
}

// The archive's entry names, sorted.
inline std::vector<std::string> zip_entries(const fs::path& zip) {
  auto r = run_child({"/usr/bin/zipinfo", "-1", zip.string()}, {}, std::chrono::seconds(60));
  std::vector<std::string> names;
  std::string line;
  for (char c : r.out) {
    if (c != '\n') {
      line += c;
      continue;
    }
    names.push_back(line);
    line.clear();
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry's content.
inline std::string zip_member(const fs::path& zip, const std::string& name) {
  return run_child({"/usr/bin/unzip", "-p", zip.string(), name}, {}, std::chrono::seconds(60)).out;
}

// Waits (without assuming how long things take) until `done` holds or a
// minute has passed; the result says which.
inline bool wait_for(const std::function<bool()>& done, const std::function<void()>& between = {}) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (between) between();
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A home folder, a temporary folder and the stand-in tools, with the search
// path led by `bin` (a file manager that does nothing, so no window opens).
struct LogsHome {
  SavedEnv env;
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path tmp = dir.path() / "tmp";
  fs::path bin = dir.path() / "bin";
  fs::path tool_log = dir.path() / "tools.log";
  fs::path open_log = dir.path() / "open.log";
  fs::path support = home / "Library" / "Application Support";
  fs::path desktop = home / "Desktop";

  LogsHome() {
    for (const auto& d : {home, tmp, desktop, support}) fs::create_directories(d);
    env.set("HOME", home.string());
    env.set("TMPDIR", tmp.string());
    use_stand_in_tools(env, bin, tool_log, open_log, {"xdg-open", "gdbus"});
  }

  // An installed bundle in ~/Applications.
  void install(const std::string& bundle, const std::string& version) {
    make_bundle(home / "Applications", bundle, version);
  }

  // The reveal runs on its own; the test waits for it before its folder goes.
  bool revealed(const fs::path& archive) {
    return wait_for([&] { return read_lines(open_log) == std::vector<std::string>{"open\t-R\t" + archive.string()}; });
  }

  std::vector<std::string> staging_entries() { return tree_listing(tmp / "VantrelHub"); }
  std::vector<fs::path> desktop_archives() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desktop, ec)) out.push_back(e.path());
    return out;
  }
};

// The depot application with every kind of file its log folders can hold,
// and the program's own log. The archive lists `depot_entries()` under its
// top folder and `depot_summary_lines` in "summary.txt".
inline void make_depot_logs(LogsHome& h) {
  h.install("Vantrel Depot.app", "1.8.0");
  const fs::path depot = h.support / "VantrelDepot";
  write_file(depot / "app.log", "depot started\n");
  write_file(depot / "app.log.1", "depot older run\n");
  write_file(depot / "trace.log.gz", "gz\n");
  for (const char* skipped : {"app.LOG", "catalog.txt", "app.logx", ".app.log"}) write_file(depot / skipped, "no\n");
  write_file(depot / "old.log", "eight days old\n");
  set_age(depot / "old.log", std::chrono::hours(24 * 8));
  fs::create_symlink("app.log", depot / "link.log");

  // "logs" is a link to a folder elsewhere; links below it are not followed.
  const fs::path logs = h.home / "depot-logs";
  fs::create_symlink(logs, depot / "logs");
  write_file(logs / "crash.txt", "crash report\n");
  write_file(logs / "hub.log.2025-01-31", "depot daily\n");
  write_file(logs / ".hidden.txt", "hidden\n");
  write_file(logs / "exact.log", numbered_lines(5'242'880));
  write_file(logs / "big.log", numbered_lines(12'000'000));
  write_file(logs / "sub" / "a.txt", "a\n");
  write_file(logs / "sub" / "deeper" / "b.txt", "b\n");
  write_file(logs / "sub" / "deeper" / "deepest" / "c.txt", "too deep\n");
  write_file(logs / "sub" / ".hidden-dir" / "d.txt", "hidden\n");
  write_file(h.home / "elsewhere" / "e.txt", "elsewhere\n");
  fs::create_symlink(h.home / "elsewhere", logs / "linked");
  fs::create_symlink("crash.txt", logs / "crash-link.txt");

  write_file(h.support / "VantrelDepotPro" / "pro.log", "pro\n");
  write_file(h.support / "Vantrel Depot" / "spaced.log", "spaced\n");
  write_file(h.support / "VantrelHub" / "logs" / "hub.log.2025-01-31", "hub daily\n");
  write_file(h.support / "VantrelHub" / "announcements.json", "{}\n");
  // Not installed: its logs stay out.
  write_file(h.support / "VantrelFerry" / "ferry.log", "ferry\n");
}

inline std::vector<std::string> depot_entries(const std::string& top) {
  std::vector<std::string> out;
  for (const char* e : {"",
                        "summary.txt",
                        "Vantrel Depot/",
                        "Vantrel Depot/app.log",
                        "Vantrel Depot/app.log.1",
                        "Vantrel Depot/trace.log.gz",
                        "Vantrel Depot/pro.log",
                        "Vantrel Depot/spaced.log",
                        "Vantrel Depot/logs/",
                        "Vantrel Depot/logs/crash.txt",
                        "Vantrel Depot/logs/hub.log.2025-01-31",
                        "Vantrel Depot/logs/exact.log",
                        "Vantrel Depot/logs/big.log",
                        "Vantrel Depot/logs/sub/",
                        "Vantrel Depot/logs/sub/a.txt",
                        "Vantrel Depot/logs/sub/deeper/",
                        "Vantrel Depot/logs/sub/deeper/b.txt",
                        "Vantrel Hub/",
                        "Vantrel Hub/logs/",
                        "Vantrel Hub/logs/hub.log.2025-01-31"})
    out.push_back(top + "/" + e);
  std::sort(out.begin(), out.end());
  return out;
}

inline const char* const depot_summary_tail =
    "\n"
    "Contents (12 files, 10.0 MiB). Logs older than 7 days are left out; files over 5.0 MiB are included as their "
    "last 5.0 MiB.\n"
    "  Vantrel Depot/app.log — 14 B\n"
    "  Vantrel Depot/app.log.1 — 16 B\n"
    "  Vantrel Depot/logs/big.log — 5.0 MiB (tail of 11.4 MiB)\n"
    "  Vantrel Depot/logs/crash.txt — 13 B\n"
    "  Vantrel Depot/logs/exact.log — 5.0 MiB\n"
    "  Vantrel Depot/logs/hub.log.2025-01-31 — 12 B\n"
    "  Vantrel Depot/logs/sub/a.txt — 2 B\n"
    "  Vantrel Depot/logs/sub/deeper/b.txt — 2 B\n"
    "  Vantrel Depot/pro.log — 4 B\n"
    "  Vantrel Depot/spaced.log — 7 B\n"
    "  Vantrel Depot/trace.log.gz — 3 B\n"
    "  Vantrel Hub/logs/hub.log.2025-01-31 — 10 B\n"
    "\n"
    "1 older log file(s) skipped.\n";

}  // namespace hub::test
