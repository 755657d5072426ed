/*
 * Tests the logging layer. They cover the text of one formatted line, the daily file name, and how
 * a filter is parsed and picks a level per target, including fallback from the environment. They
 * also cover the path from the HUB_* macros through the filter to the log file and the forwarder
 * callback, and how exceptions escaping runtime tasks, blocking jobs and guarded threads get
 * reported. Any test that calls log::init_with ends by installing the plain Info setup again, with
 * no folder and no forwarder, so later tests do not write into a removed temp folder or call a
 * lambda whose captures are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "wait_until.h"

using namespace hub;
using namespace std::chrono;
using log::Level;

namespace {
// Builds a UTC instant from calendar fields: sys_days gives midnight of the date, and the
// durations are added on top. micros is the sub-second part, so 42 prints as ".000042" in
// format_line's six-digit fraction.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}
}  // namespace

// Each case fixes the whole line: the timestamp with six fractional digits and Z, the level padded
// to five characters (" INFO", " WARN", "ERROR"), the target and a colon, the message, then each
// field as key=value in the order given. An empty message still leaves the space after the colon.
// CR and LF in the message or in a field value come out as backslash escapes, so the entry stays
// on one line.
TEST(LogLine, FormatTable) {
  struct Case {
    Level level;
    std::string target, message;
    log::Fields fields;
    std::string expected;
  } cases[] = {
      {Level::Info,
       "VantrelHub",
       "Vantrel Hub 4.1.2 starting",
       {},
       "2026-12-14T09:05:03.000042Z  INFO VantrelHub: Vantrel Hub 4.1.2 starting"},
      {Level::Warn,
       "VantrelHub::manifest",
       "manifest fetch failed",
       {{"url", "http://x/m.xml"}},
       "2026-12-14T09:05:03.000042Z  WARN VantrelHub::manifest: manifest fetch failed url=http://x/m.xml"},
      {Level::Error,
       "VantrelHub",
       "boom",
       {{"a", "1"}, {"b", "two"}},
       "2026-12-14T09:05:03.000042Z ERROR VantrelHub: boom a=1 b=two"},
      {Level::Debug, "t", "", {}, "2026-12-14T09:05:03.000042Z DEBUG t: "},
      {Level::Trace, "t", "x", {}, "2026-12-14T09:05:03.000042Z TRACE t: x"},
      // A command's several lines of output stay in one entry on one line.
      {Level::Error,
       "t",
       "zip failed: zip I/O error: No such file\nzip error: Could not create output file\r\n",
       {{"err", "a\nb"}},
       "2026-12-14T09:05:03.000042Z ERROR t: zip failed: zip I/O error: No such file\\nzip error: Could not "
       "create output file\\r\\n err=a\\nb"},
  };
  // The same instant for every case, and the last argument false turns colour off, so the expected
  // strings can be exact.
  for (const auto& c : cases)
    EXPECT_EQ(log::format_line(at(2026, 12, 14, 9, 5, 3, 42), c.level, c.target, c.message, c.fields, false),
              c.expected);
}

// Only checks whether an ESC byte is present, not which colour codes are used.
TEST(LogLine, ColourOnlyWhenAsked) {
  auto plain = log::format_line(at(2026, 1, 2, 3, 4, 5, 6), Level::Info, "VantrelHub", "m", {}, false);
  auto coloured = log::format_line(at(2026, 1, 2, 3, 4, 5, 6), Level::Info, "VantrelHub", "m", {}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

// The name follows the UTC date of the instant: the last microsecond of a day and the first of the
// next give different files, and month and day are zero-padded to two digits.
TEST(LogLine, DailyFileNameIsUtcDate) {
  EXPECT_EQ(log::file_name_for(at(2026, 12, 14, 23, 59, 59, 999999)), "hub.log.2026-12-14");
  EXPECT_EQ(log::file_name_for(at(2026, 12, 15, 0, 0, 0, 0)), "hub.log.2026-12-15");
  EXPECT_EQ(log::file_name_for(at(2027, 1, 1, 0, 0, 0, 0)), "hub.log.2027-01-01");
}

// Level names are case-insensitive, spaces around commas and '=' are ignored, and a trailing empty
// directive is accepted. Empty text, a lone comma, an unknown level, an empty target, a target
// with a space, and a bare word that is no level are all rejected.
TEST(LogFilter, ParseTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"info", true},
      {"WARN", true},
      {"debug,VantrelHub::manifest=trace", true},
      {"VantrelHub=off", true},
      {" warn , VantrelHub::icons = debug ", true},
      {"warn,", true},
      {"", false},
      {"loud", false},
      {"VantrelHub=loud", false},
      {"=info", false},
      {"Vantrel Hub=info", false},
      {"info,bogus", false},
      {",", false},
  };
  // Only validity is checked here; what a parsed filter enables is tested below.
  for (const auto& c : cases) EXPECT_EQ(log::Filter::parse(c.text).has_value(), c.valid) << c.text;
}

// The longest matching target prefix decides. The "::deep" target takes error even though its
// parent allows debug, and targets matched by no directive use the bare level, warn.
TEST(LogFilter, MostSpecificTargetWins) {
  auto f = *log::Filter::parse("warn,VantrelHub::manifest=debug,VantrelHub::manifest::deep=error");
  EXPECT_TRUE(f.enabled(Level::Warn, "VantrelHub"));
  EXPECT_FALSE(f.enabled(Level::Info, "VantrelHub"));
  EXPECT_TRUE(f.enabled(Level::Debug, "VantrelHub::manifest"));
  EXPECT_FALSE(f.enabled(Level::Trace, "VantrelHub::manifest"));
  EXPECT_FALSE(f.enabled(Level::Warn, "VantrelHub::manifest::deep"));

  // With no bare level, a target matched by no directive logs nothing, not even Error.
  auto only = *log::Filter::parse("VantrelHub::icons=info");
  EXPECT_FALSE(only.enabled(Level::Error, "VantrelHub"));
  EXPECT_TRUE(only.enabled(Level::Info, "VantrelHub::icons"));

  // Filter::info() enables Info and above for every target.
  auto info = log::Filter::info();
  EXPECT_TRUE(info.enabled(Level::Info, "anything"));
  EXPECT_FALSE(info.enabled(Level::Debug, "anything"));
}

// The two choices the README states: of equally specific directives the
// first wins, and a level may be given by its number.
TEST(LogFilter, FirstOfEquallySpecificWinsAndNumbersAreLevels) {
  // Numbers stand for levels: "1" enables Error only, "4" enables Debug but not Trace, "5" enables
  // Trace, and "0" turns the target off. When two directives name the same target, the earlier one
  // wins.
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  } cases[] = {
      {"warn,debug", Level::Warn, "VantrelHub", true},
      {"warn,debug", Level::Info, "VantrelHub", false},
      {"VantrelHub=error,VantrelHub=trace", Level::Warn, "VantrelHub", false},
      {"VantrelHub=trace,VantrelHub=error", Level::Warn, "VantrelHub", true},
      {"4", Level::Debug, "VantrelHub", true},
      {"4", Level::Trace, "VantrelHub", false},
      {"VantrelHub=0", Level::Error, "VantrelHub", false},
      {"1,VantrelHub::icons=5", Level::Trace, "VantrelHub::icons", true},
      {"1,VantrelHub::icons=5", Level::Warn, "VantrelHub", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::Filter::parse(c.filter)->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  // 6 is past the highest level, so parse returns an empty optional.
  EXPECT_FALSE(log::Filter::parse("6"));
}

// Text that fails to parse falls back to Info, and so do bytes that are not valid UTF-8. Overwrite
// is 1 so each value replaces the last.
TEST(LogFilter, EnvironmentFallsBackToInfo) {
  for (const char* value : {"not a level", "warn,=", "\xff\xfe"}) {
    setenv(log::filter_env_var, value, 1);
    auto f = log::Filter::from_env();
    EXPECT_TRUE(f.enabled(Level::Info, "VantrelHub")) << value;
    EXPECT_FALSE(f.enabled(Level::Debug, "VantrelHub")) << value;
  }
  setenv(log::filter_env_var, "warn", 1);
  EXPECT_FALSE(log::Filter::from_env().enabled(Level::Info, "VantrelHub"));
  // Unset also means Info, and leaves the environment clean for later tests.
  unsetenv(log::filter_env_var);
  EXPECT_TRUE(log::Filter::from_env().enabled(Level::Info, "VantrelHub"));
}

TEST(LogPipeline, FileGetsPlainLinesInOrderAndForwarderSeesPassingEvents) {
  test::TempDir dir;
  auto folder = dir.path() / "a" / "b" / "logs";
  std::vector<std::string> forwarded;
  // The folder's three levels do not exist yet, so init_with must create them. The forwarder
  // receives every event that passes the filter.
  auto guard = log::init_with(
      *log::Filter::parse("info"), folder, [&](const log::Event& e) { forwarded.push_back(std::string(e.message)); },
      false);
  ASSERT_TRUE(guard);
  for (int i = 0; i < 1000; ++i) HUB_INFO("VantrelHub", "line {}", i);
  HUB_DEBUG("VantrelHub", "filtered out");
  HUB_WARN("VantrelHub::x", "careful");
  // Reading the file before the guard is gone could race the writer.
  guard.reset();  // writes out everything queued

  auto text = test::read_file(folder / log::file_name_for(system_clock::now()));
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Each search starts at the previous match, so the lines must also appear in order.
  size_t pos = 0;
  for (int i = 0; i < 1000; ++i) {
    pos = text.find(" INFO VantrelHub: line " + std::to_string(i) + "\n", pos);
    ASSERT_NE(pos, std::string::npos) << i;
  }
  EXPECT_NE(text.find(" WARN VantrelHub::x: careful\n"), std::string::npos);
  // 1000 Info lines plus one Warn; the filtered Debug line never reaches the forwarder either.
  EXPECT_EQ(forwarded.size(), 1001u);
  log::init_with(log::Filter::info(), std::nullopt, {}, false);
}

TEST(LogPipeline, UnwritableFolderMeansNoFile) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "x");
  // The folder path runs through a regular file, so it cannot be created; the guard comes back
  // empty and logging goes on without a file.
  auto guard = log::init_with(log::Filter::info(), dir.path() / "file" / "logs", {}, false);
  EXPECT_FALSE(guard);
  HUB_INFO("VantrelHub", "still fine");
  log::init_with(log::Filter::info(), std::nullopt, {}, false);
}

// Every spawn reports an exception that escapes it the same way: a task on
// the runtime or a guarded thread body; a blocking job's exception reaches
// the task that awaits it.
TEST(EscapedExceptions, AreLoggedOnceWhereverTheyEscape) {
  // The forwarder can be called from runtime threads, so the list is guarded.
  std::mutex mutex;
  std::vector<std::string> errors;
  auto guard = log::init_with(
      log::Filter::info(), std::nullopt,
      [&](const log::Event& e) {
        if (e.level != Level::Error) return;
        std::lock_guard lock(mutex);
        errors.push_back(std::string(e.message));
      },
      false);
  auto logged = [&](const std::string& line) {
    return test::wait_until([&] {
      std::lock_guard lock(mutex);
      return std::find(errors.begin(), errors.end(), line) != errors.end();
    });
  };

  auto runtime = std::make_shared<TaskRuntime>();
  // The body throws before co_return; the co_return is what makes the lambda a coroutine.
  runtime->spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_TRUE(logged("task failed: boom"));

  std::atomic<bool> rethrown{false};
  // The runtime and the flag are passed as parameters rather than captured, because the coroutine
  // frame keeps its parameters while the temporary lambda and its captures end with this
  // statement.
  runtime->spawn([](TaskRuntime& rt, std::atomic<bool>& seen) -> Task<void> {
    auto job = []() -> int { throw std::runtime_error("blocked"); };
    auto wait = run_blocking(rt, std::move(job));
    try {
      // The job's exception is rethrown here, in the awaiting task.
      co_await std::move(wait);
    } catch (const std::runtime_error& e) { seen = std::string(e.what()) == "blocked"; }
  }(*runtime, rethrown));
  EXPECT_TRUE(test::wait_until([&] { return rethrown.load(); }));

  // A non-std exception (an int) still yields the "worker failed" line; join waits for it.
  std::thread([] { run_guarded("worker", [] { throw 42; }); }).join();
  EXPECT_TRUE(logged("worker failed"));
  // Shutting down first means no late error line can change the counts. The blocking job's error
  // is not logged at all, because its awaiting task caught it.
  runtime->shutdown();
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "task failed: boom"), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "blocking job failed: blocked"), 0);
  log::init_with(log::Filter::info(), std::nullopt, {}, false);
}
