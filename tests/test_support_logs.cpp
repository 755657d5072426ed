// Support logs without a window: sizes, the log-tree copy, the sources, the
// archive made by the real zip (and by the ditto stand-in), and the
// collection task with a recording events object.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/one_line.h"
#include "base/text.h"
#include "catalog/builtin_apps.h"
#include "catalog/catalog_store.h"
#include "config/build_config.h"
#include "platform/staging.h"
#include "runtime/logging.h"
#include "support_logs/collect_logs.h"
#include "support_logs/log_tree.h"
#include "support_logs/support_archive.h"
#include "support_logs_fixtures.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

// The bundle name defaults to the display name plus ".app", for example "Vantrel Depot" gives
// "Vantrel Depot.app".
AppRecord app(std::string id, std::string name, std::string bundle = "") {
  AppRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.bundle_name = bundle.empty() ? r.name + ".app" : std::move(bundle);
  return r;
}

// Installs a log sink at info level that records each event's level and message. The sink lambda
// holds its own copies of the shared mutex and vector, so its storage stays alive as long as the
// sink does.
struct Logs {
  struct Line {
    log::Level level;
    std::string message;
  };
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Line>> lines = std::make_shared<std::vector<Line>>();
  Logs() {
    log::init_with(
        log::Filter::info(), std::nullopt,
        [mutex = mutex, lines = lines](const log::Event& e) {
          std::lock_guard lock(*mutex);
          lines->push_back({e.level, std::string(e.message)});
        },
        false);
  }
  // Reinstalls the info filter with an empty sink, so later tests' lines are not recorded here.
  ~Logs() { log::init_with(log::Filter::info(), std::nullopt, {}, false); }
  std::vector<Line> take() {
    std::lock_guard lock(*mutex);
    // Hands back everything recorded so far and empties the list, so each check sees only lines
    // logged since the previous take.
    return std::exchange(*lines, {});
  }
};

// Records each callback as a prefixed string in arrival order, under a mutex, so events() can be
// read while callbacks arrive.
struct Recorder : SupportLogEvents {
  std::mutex mutex;
  std::vector<std::string> seen;
  void on_collecting_started(std::string m) override { add("started: " + m); }
  void on_collecting_finished(std::string m) override { add("finished: " + m); }
  void on_message_expired(std::string m) override { add("expired: " + m); }
  void add(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Each test gets a fresh logs home, its own task runtime, an empty catalog and feeds, a busy flag
// that starts false, and a recorder.
struct Collection : ::testing::Test {
  LogsHome h;
  RuntimeHandle rt = std::make_shared<TaskRuntime>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SupportLogsContext ctx{rt,
                         std::make_shared<SharedCatalog>(),
                         std::make_shared<SharedFeeds>(),
                         std::make_shared<std::atomic<bool>>(false),
                         recorder,
                         1ms};
  // The destructor body runs before any member is destroyed. So the runtime is shut down while the
  // log capture, recorder and home still exist.
  Logs logs;

  ~Collection() override { rt->shutdown(); }

  // Runs the archive task to completion on the fixture's runtime and returns its result.
  Result<ArchiveResult> zip(std::vector<AppRecord> apps, std::string summary) {
    return run_task(*rt, zip_logs(*rt, std::move(apps), std::move(summary)));
  }
  // Runs the full collection, including the busy check and the event callbacks, to completion.
  void collect() { run_task(*rt, collect_support_logs(ctx)); }
  // Returns the first "finished: " event with its 10-character prefix removed, or an empty string
  // if none was recorded.
  std::string finished() {
    for (const auto& e : recorder->events())
      if (e.rfind("finished: ", 0) == 0) return e.substr(10);
    return "";
  }
};

// Builds the expected OS line from the first output line of sw_vers and the build architecture.
std::string os_line() {
  auto r = run_child({tool("sw_vers").string(), "-productVersion"}, {}, 60s);
  std::string v = r.out.substr(0, r.out.find('\n'));
  return "OS: macOS " + v + " (" + build_architecture() + ")";
}

// One byte is held back, so the name stays NUL-terminated even if it is cut short.
std::string host_name() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

// Sizes under 1024 are whole bytes. KiB and MiB get one decimal and GiB gets two, with no unit
// above GiB. The unit changes only at exactly 1024 of the smaller one, so 1,048,575 rounds to
// "1024.0 KiB". 12,000,000 / 1,048,576 ≈ 11.44, which gives "11.4 MiB".
TEST(FormatSize, StepsOf1024) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1'023, "1023 B"},
      {1'024, "1.0 KiB"},
      {1'536, "1.5 KiB"},
      {1'048'575, "1024.0 KiB"},
      {1'048'576, "1.0 MiB"},
      {5'242'880, "5.0 MiB"},
      {12'000'000, "11.4 MiB"},
      {1'073'741'823, "1024.0 MiB"},
      {1'073'741'824, "1.00 GiB"},
      {1'342'177'280, "1.25 GiB"},
      {18'446'744'073'709'551'615ull, "17179869184.00 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

// Ids match exactly. "Depot" differs from "depot" only by case and still gives no folders, and
// both spellings of the lens ids give the same folder.
TEST(BuiltinApps, LogFoldersByExactId) {
  using Folders = std::vector<std::string_view>;
  const std::pair<const char*, Folders> cases[] = {
      {"depot", {"VantrelDepot", "VantrelDepotPro"}},
      {"ferry", {"VantrelFerry"}},
      {"splice", {"VantrelSplice"}},
      {"lenspro", {"VantrelLensPro"}},
      {"lens-pro", {"VantrelLensPro"}},
      {"lenslite", {"VantrelLens"}},
      {"lens-lite", {"VantrelLens"}},
      {"spindle", {}},
      {"Depot", {}},
      {"sketch", {}},
  };
  for (const auto& [id, folders] : cases) {
    const BuiltinApp* known = builtin_app(id);
    EXPECT_EQ(known ? known->log_folders : Folders{}, folders) << id;
  }
}

// Names are padded to 26 characters and installed values to 12, each followed by one space. A
// value that is longer is written whole and pushes later columns right. An empty installed value
// prints "(version unknown)" and a missing one prints "—". A missing latest value prints "—",
// while an empty one prints nothing. "Façade" is padded by characters, not bytes, so its columns
// line up with the rest.
TEST(SummaryText, LinesForEveryKindOfApplication) {
  SummaryFacts facts;
  facts.collected = "2025-01-31 12:00:00 +0100";
  facts.hub_version = "4.1.2";
  facts.os_version = "14.2";
  facts.machine = "studio-mac";
  facts.apps = {
      {"Vantrel Depot", "1.8.0", "1.9"},
      {"Vantrel Lens Pro", "", "5.0"},                                // version text empty
      {"Vantrel Ferry", std::nullopt, "2.3.1"},                       // not installed
      {"Vantrel Splice", "3.0", std::nullopt},                        // no feed entry
      {"Vantrel Façade", "1.0", ""},                                  // padded by characters; empty latest stays empty
      {"Vantrel Extraordinarily Long Name", "12.34.56-beta.7", "1"},  // longer than both fields: not cut
  };
  const std::string arch = build_architecture();
  EXPECT_EQ(summary_text(facts),
            "Vantrel Hub — log bundle\n"
            "Collected: 2025-01-31 12:00:00 +0100\n"
            "Hub version: 4.1.2\n"
            "OS: macOS 14.2 (" +
                arch +
                ")\n"
                "Machine: studio-mac\n"
                "\n"
                "Apps:\n"
                "  Vantrel Depot              installed 1.8.0        latest 1.9\n"
                "  Vantrel Lens Pro           installed (version unknown) latest 5.0\n"
                "  Vantrel Ferry              installed —            latest 2.3.1\n"
                "  Vantrel Splice             installed 3.0          latest —\n"
                "  Vantrel Façade             installed 1.0          latest \n"
                "  Vantrel Extraordinarily Long Name installed 12.34.56-beta.7 latest 1\n");
}

// Without an OS version or machine, the OS line becomes the lowercase "macos" plus the
// architecture without parentheses. The Machine line is left out, and "Apps:" has nothing under
// it.
TEST(SummaryText, FallbacksAndEmptyCatalog) {
  SummaryFacts facts;
  facts.collected = "2025-01-31 12:00:00 +0000";
  facts.hub_version = "4.1.2";
  EXPECT_EQ(summary_text(facts), std::string("Vantrel Hub — log bundle\n"
                                             "Collected: 2025-01-31 12:00:00 +0000\n"
                                             "Hub version: 4.1.2\n"
                                             "OS: macos ") +
                                     build_architecture() + "\n\nApps:\n");
}

// Only installed apps give sources, so Ferry's folder is ignored. Depot gives its mapped folders
// and then its name folder. Splice's mapped entry is a file and is dropped. The two lens ids share
// one folder, which appears once. The program's own folder always comes last, and without a home
// there are no sources at all.
TEST(LogSources, CandidatesInOrderOnceEachAndTheProgramLast) {
  LogsHome h;
  for (const char* f :
       {"VantrelDepot", "VantrelDepotPro", "Vantrel Depot", "VantrelLensPro", "VantrelFerry", "VantrelHub"})
    fs::create_directories(h.support / f);
  write_file(h.support / "VantrelSplice", "a file, not a folder\n");
  h.install("Vantrel Depot.app", "1.0");
  h.install("Vantrel Lens Pro.app", "1.0");
  h.install("Vantrel Splice.app", "1.0");
  const std::vector<AppRecord> apps = {app("depot", "Vantrel Depot"), app("ferry", "Vantrel Ferry"),
                                       app("lens-pro", "Vantrel Lens Pro"), app("lenspro", "Vantrel Lens Pro"),
                                       app("splice", "Vantrel Splice")};
  auto sources = log_sources(apps, h.home);
  std::vector<std::pair<std::string, fs::path>> got;
  for (const auto& s : sources) got.emplace_back(s.label, s.folder);
  const std::vector<std::pair<std::string, fs::path>> expected = {
      {"Vantrel Depot", h.support / "VantrelDepot"},  {"Vantrel Depot", h.support / "VantrelDepotPro"},
      {"Vantrel Depot", h.support / "Vantrel Depot"}, {"Vantrel Lens Pro", h.support / "VantrelLensPro"},
      {"Vantrel Hub", h.support / "VantrelHub"},
  };
  EXPECT_EQ(got, expected);

  auto own_only = log_sources({}, h.home);
  ASSERT_EQ(own_only.size(), 1u);
  EXPECT_EQ(own_only[0].label, "Vantrel Hub");
  EXPECT_TRUE(log_sources(apps, std::nullopt).empty());
}

// Each bad name would reach an existing folder if joined as it is, yet it yields no source. Only
// the program's own source remains.
TEST(LogSources, NamesThatAreNotOnePathComponentGiveNothing) {
  LogsHome h;
  fs::create_directories(h.support / "VantrelHub");
  // Each folder below is what the name would reach if it were joined as it is.
  fs::create_directories(h.support / "Vantrel");  // a name cut at its NUL
  fs::create_directories(h.support / "a" / "b");
  fs::create_directories(h.support / ". .");
  h.install("Evil.app", "1.0");
  // The explicit length keeps the embedded NUL. Built from the literal alone, the string would
  // stop at "Vantrel".
  const std::string names[] = {"/", ".", "..", "", std::string("Vantrel\0Depot", 13), "a/b", "../../.."};
  for (const auto& name : names) {
    auto sources = log_sources({app("evil", name, "Evil.app")}, h.home);
    ASSERT_EQ(sources.size(), 1u) << name;
    EXPECT_EQ(sources[0].label, "Vantrel Hub") << name;
  }
  // ". ." without spaces is "..", which is dropped; the name itself is a folder name.
  auto sources = log_sources({app("evil", ". .", "Evil.app")}, h.home);
  // The app's folder comes first, labelled with the app name, and the program's own follows.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].label, ". .");
  EXPECT_EQ(sources[0].folder, h.support / ". .");
}

// One tally is shared by both calls, so the 2000-file cap covers both trees together. A's 2001st
// file hits the cap, B is never created, and the note appears once. Each file is "x\n", which
// gives 2000 × 2 = 4000 bytes.
TEST(LogTree, StopsAtTwoThousandFilesWithOneNote) {
  LogsHome h;
  for (int i = 0; i < 2'001; ++i) write_file(h.support / "A" / "logs" / ("f" + std::to_string(i) + ".txt"), "x\n");
  write_file(h.support / "B" / "b.log", "b\n");
  write_file(h.support / "B" / "logs" / "c.txt", "c\n");
  LogTally tally;
  const auto cutoff = std::chrono::system_clock::now() - 1h;
  copy_log_tree({"A", h.support / "A"}, h.tmp / "out" / "A", cutoff, tally);
  copy_log_tree({"B", h.support / "B"}, h.tmp / "out" / "B", cutoff, tally);
  EXPECT_EQ(tally.copied, 2'000u);
  EXPECT_EQ(tally.lines.size(), 2'000u);
  EXPECT_EQ(tally.bytes, 4'000u);
  EXPECT_EQ(tally.notes, std::vector<std::string>{"stopped early: too many log files"});
  EXPECT_FALSE(fs::exists(h.tmp / "out" / "B"));
}

// A file exactly at the cut-off is kept, while one a second older is counted in `older`. The
// 6,000,000-byte file is over the 5,242,880-byte limit, so it becomes a header plus its last
// 5,242,880 bytes. With no line feed, the tail starts at the byte limit itself. 6,000,000 /
// 1,048,576 ≈ 5.72, which gives "5.7 MiB". The header is not counted in `bytes`.
TEST(LogTree, AgeCutOffAndTailsWithoutLineFeed) {
  LogsHome h;
  const fs::path src = h.support / "S";
  write_file(src / "recent.log", "6 days 23 hours\n");
  write_file(src / "stale.log", "7 days 1 second\n");
  write_file(src / "logs" / "at-cutoff.txt", "exactly at the cut-off\n");
  write_file(src / "logs" / "one-line.txt", std::string(6'000'000, 'a'));
  const auto now = std::chrono::system_clock::now();
  set_age(src / "recent.log", 7 * 24h - 1h);
  set_age(src / "stale.log", 7 * 24h + 1s);
  const auto cutoff = now - 7 * 24h;
  {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    // Access and modification times are both set to the cut-off, split into whole seconds and
    // nanoseconds, so the file sits exactly on the boundary.
    timespec t[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "logs" / "at-cutoff.txt").c_str(), t, 0), 0);
  }
  LogTally tally;
  copy_log_tree({"S", src}, h.tmp / "out", cutoff, tally);
  EXPECT_EQ(tally.older, 1u);
  EXPECT_EQ(tally.copied, 3u);
  // Sorted, so the check does not depend on directory iteration order.
  std::sort(tally.lines.begin(), tally.lines.end());
  EXPECT_EQ(tally.lines,
            (std::vector<std::string>{"  S/logs/at-cutoff.txt — 23 B",
                                      "  S/logs/one-line.txt — 5.0 MiB (tail of 5.7 MiB)", "  S/recent.log — 16 B"}));
  EXPECT_EQ(read_file(h.tmp / "out" / "logs" / "one-line.txt"),
            "[Vantrel Hub: truncated — showing the last 5.0 MiB of 5.7 MiB]\n" + std::string(5'242'880, 'a'));
  EXPECT_EQ(tally.bytes, 16u + 23u + 5'242'880u);

  // Onto another file system the kernel copy is refused and the bytes go
  // through the program instead: the same files, the same totals.
  struct stat a, b;
  // The second half runs only when /dev/shm exists on a different device from the temporary
  // folder. Otherwise the test ends here.
  if (::stat("/dev/shm", &b) != 0 || ::stat(h.tmp.c_str(), &a) != 0 || a.st_dev == b.st_dev) return;
  char other[] = "/dev/shm/hub-test-XXXXXX";
  ASSERT_NE(::mkdtemp(other), nullptr);
  LogTally elsewhere;
  copy_log_tree({"S", src}, fs::path(other) / "out", cutoff, elsewhere);
  EXPECT_EQ(tree_listing(fs::path(other) / "out"), tree_listing(h.tmp / "out"));
  EXPECT_EQ(read_file(fs::path(other) / "out" / "logs" / "one-line.txt"),
            read_file(h.tmp / "out" / "logs" / "one-line.txt"));
  EXPECT_EQ(elsewhere.bytes, tally.bytes);
  fs::remove_all(other);
}

// The archive lands on the Desktop with a fixed-length timestamp in its name. Its byte total is
// 5,242,880 for exact.log copied whole, 5,242,786 for big.log's tail and 83 for the remaining
// files.
TEST_F(Collection, ArchiveHoldsTheRecentLogsAndTheExactSummary) {
  make_depot_logs(h);
  auto made = zip({app("depot", "Vantrel Depot"), app("ferry", "Vantrel Ferry")}, "Test summary");
  ASSERT_TRUE(made.ok()) << made.error();
  const ArchiveResult& a = made.value();
  const std::string top = a.path.stem().string();
  EXPECT_EQ(a.path.parent_path(), h.desktop);
  EXPECT_EQ(a.path.extension(), ".zip");
  EXPECT_EQ(top.rfind("VantrelHub-Logs-", 0), 0u);
  EXPECT_EQ(top.size(), std::string("VantrelHub-Logs-2025-01-31-120000").size());
  EXPECT_EQ(a.files, 12u);
  EXPECT_EQ(a.bytes, 5'242'880u + 5'242'786u + 83u);
  EXPECT_EQ(zip_entries(a.path), depot_entries(top));
  EXPECT_EQ(zip_member(a.path, top + "/summary.txt"), std::string("Test summary\n") + depot_summary_tail);

  // The large file is its tail from the first whole line, under the header.
  const std::string big = numbered_lines(12'000'000);
  // The tail begins after the first line feed at or after 12,000,000 − 5,242,880 = 6,757,120. This
  // keeps only whole lines, and here it leaves 94 bytes fewer than the limit.
  const size_t start = big.find('\n', 12'000'000 - 5'242'880) + 1;
  ASSERT_EQ(big.size() - start, 5'242'786u);
  EXPECT_EQ(zip_member(a.path, top + "/Vantrel Depot/logs/big.log"),
            "[Vantrel Hub: truncated — showing the last 5.0 MiB of 11.4 MiB]\n" + big.substr(start));
  // A file of exactly the limit is copied whole, with no header.
  EXPECT_EQ(zip_member(a.path, top + "/Vantrel Depot/logs/exact.log"), numbered_lines(5'242'880));
  EXPECT_TRUE(h.staging_entries().empty());

  // zip ran from the staging folder's parent with the macOS arguments; ditto did not run.
  EXPECT_FALSE(fs::exists(h.tool_log)) << read_file(h.tool_log);
}

// With no apps and an empty summary, the archive holds only the top folder and summary.txt. The
// summary's newline is followed directly by the contents section, which reports no recent files.
TEST_F(Collection, NoRecentLogsGiveASummaryOnlyArchive) {
  auto made = zip({}, "");
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string top = made.value().path.stem().string();
  EXPECT_EQ(made.value().files, 0u);
  EXPECT_EQ(zip_entries(made.value().path), (std::vector<std::string>{top + "/", top + "/summary.txt"}));
  EXPECT_EQ(zip_member(made.value().path, top + "/summary.txt"),
            "\n\nContents (0 files, 0 B). Logs older than 7 days are left out; files over 5.0 MiB are included as "
            "their last 5.0 MiB.\n  (no recent log files found)\n");
}

TEST_F(Collection, WithoutZipDittoMakesTheSameArchiveAndAWarningIsLogged) {
  make_depot_logs(h);
  h.env.set("PATH", h.bin.string());  // no zip here
  auto made = zip({app("depot", "Vantrel Depot")}, "Test summary");
  ASSERT_TRUE(made.ok()) << made.error();
  const fs::path archive = made.value().path;
  const std::string top = archive.stem().string();
  EXPECT_EQ(zip_entries(archive), depot_entries(top));
  EXPECT_EQ(zip_member(archive, top + "/summary.txt"), std::string("Test summary\n") + depot_summary_tail);
  auto tools = read_lines(h.tool_log);
  ASSERT_EQ(tools.size(), 1u);
  // The run's copy is in a folder of its own, named after this process.
  const std::string run_folder = (h.tmp / "VantrelHub" / ("logs-" + std::to_string(::getpid()) + "-")).string();
  EXPECT_EQ(tools[0].rfind("ditto\t-c\t-k\t--sequesterRsrc\t--keepParent\t" + run_folder, 0), 0u) << tools[0];
  // The archive is written under a temporary name beside its own.
  EXPECT_TRUE(tools[0].ends_with("/" + top + "\t" + partial_path(archive).string())) << tools[0];
  // The temporary archive name is gone afterwards, leaving only the final archive.
  EXPECT_FALSE(fs::exists(partial_path(archive)));
  bool warned = false;
  for (const auto& l : logs.take())
    warned |= l.level == log::Level::Warn &&
              l.message == "zip unavailable (No such file or directory), falling back to ditto";
  EXPECT_TRUE(warned);
  EXPECT_TRUE(h.staging_entries().empty());
}

TEST_F(Collection, ReportsTheSavedArchiveRevealsItAndLetsTheMessageExpire) {
  make_depot_logs(h);
  h.install("Vantrel Lens Pro.app", "");
  h.install("Vantrel Splice.app", "3.0");
  ctx.catalog->records = {app("depot", "Vantrel Depot"), app("lens-pro", "Vantrel Lens Pro"),
                          app("ferry", "Vantrel Ferry"), app("splice", "Vantrel Splice")};
  FeedEntry depot, lens, ferry;
  depot.version = "1.9";
  lens.version = "";
  ferry.version = "2.3.1";
  ctx.feeds->entries = {{"depot", depot}, {"lens-pro", lens}, {"ferry", ferry}};
  collect();

  auto archives = h.desktop_archives();
  ASSERT_EQ(archives.size(), 1u);
  const std::string name = archives[0].filename().string();
  const std::string saved = "Saved " + name + " to the Desktop · 12 files, 10.0 MiB";
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"started: Collecting logs…", "finished: " + saved, "expired: " + saved}));
  EXPECT_FALSE(ctx.busy->load());

  const std::string summary = zip_member(archives[0], archives[0].stem().string() + "/summary.txt");
  std::vector<std::string> lines;
  // Splits on line feeds, and any text after the last line feed is dropped.
  for (size_t at = 0, lf; (lf = summary.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(summary.substr(at, lf - at));
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "Vantrel Hub — log bundle");
  EXPECT_EQ(lines[1].rfind("Collected: ", 0), 0u);
  // Only the length is checked, the same as a "YYYY-MM-DD HH:MM:SS +zzzz" timestamp, because the
  // real time varies.
  EXPECT_EQ(lines[1].size(), std::string("Collected: 2025-01-31 12:00:00 +0100").size()) << lines[1];
  EXPECT_EQ(lines[2], std::string("Hub version: ") + config::version);
  EXPECT_EQ(lines[3], os_line());
  EXPECT_EQ(lines[4], "Machine: " + host_name());
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "Apps:");
  EXPECT_EQ(lines[7], "  Vantrel Depot              installed 1.8.0        latest 1.9");
  EXPECT_EQ(lines[8], "  Vantrel Lens Pro           installed (version unknown) latest ");
  EXPECT_EQ(lines[9], "  Vantrel Ferry              installed —            latest 2.3.1");
  EXPECT_EQ(lines[10], "  Vantrel Splice             installed 3.0          latest —");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12].rfind("Contents (12 files, 10.0 MiB).", 0), 0u);

  bool logged = false;
  for (const auto& l : logs.take())
    logged |=
        l.level == log::Level::Info && l.message == "collected 12 log file(s) (10.0 MiB) into " + archives[0].string();
  EXPECT_TRUE(logged);
  // The reveal is started, not awaited.
  EXPECT_TRUE(h.revealed(archives[0])) << read_file(h.open_log);
}

// With no logs the finished message says the archive is summary only, and it is still revealed.
TEST_F(Collection, SummaryOnlyRunSaysSo) {
  collect();
  auto archives = h.desktop_archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(finished(),
            "No recent logs found — saved " + archives[0].filename().string() + " (summary only) to the Desktop");
  EXPECT_TRUE(h.revealed(archives[0]));
}

// With no Desktop, zip cannot create its output. The window gets a one-line message, while the
// error log also carries zip's own further output. The Desktop is not recreated, staging is
// emptied and busy is cleared.
TEST_F(Collection, WithoutADesktopZipsOwnMessageReachesTheWindowOnOneLine) {
  make_depot_logs(h);
  fs::remove_all(h.desktop);
  ctx.catalog->records = {app("depot", "Vantrel Depot")};
  collect();
  EXPECT_EQ(finished(), "Collecting logs failed: zip failed: zip I/O error: No such file or directory");
  EXPECT_FALSE(fs::exists(h.desktop));
  EXPECT_TRUE(h.staging_entries().empty());
  EXPECT_FALSE(ctx.busy->load());
  bool logged = false;
  for (const auto& l : logs.take())
    logged |= l.level == log::Level::Error && l.message.rfind(
                                                  "collecting logs failed: zip failed: zip I/O error: "
                                                  "No such file or directory\nzip error: Could not "
                                                  "create output file (",
                                                  0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(Collection, WithoutZipOrDesktopDittosReasonReachesTheWindow) {
  fs::remove_all(h.desktop);
  h.env.set("PATH", h.bin.string());
  collect();
  // The log has the whole reason; the window its one-line form, which a long
  // home folder cuts short.
  std::string reason;
  for (const auto& l : logs.take())
    if (l.level == log::Level::Error && l.message.starts_with("collecting logs failed: "))
      reason = trim_ascii_space(l.message.substr(24));
  // Ditto fails writing the hidden temporary name on the missing Desktop. That name is
  // ".VantrelHub-Logs-…" ending in ".zip.hub-part-" plus the process id.
  EXPECT_EQ(reason.rfind("zip failed: ditto: " + h.desktop.string() + "/.VantrelHub-Logs-", 0), 0u) << reason;
  EXPECT_TRUE(reason.ends_with(".zip.hub-part-" + std::to_string(::getpid()) + ": No such file or directory"))
      << reason;
  EXPECT_EQ(finished(), "Collecting logs failed: " + one_line_message(reason));
  EXPECT_TRUE(h.staging_entries().empty());
}

// Busy is already set, so the collection returns at once: no events, no archive and no log lines.
// The flag it did not set stays true.
TEST_F(Collection, ACollectionAlreadyRunningMakesTheNextDoNothing) {
  ctx.busy->store(true);
  collect();
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_TRUE(h.desktop_archives().empty());
  EXPECT_TRUE(logs.take().empty());
  EXPECT_TRUE(ctx.busy->load());
}
