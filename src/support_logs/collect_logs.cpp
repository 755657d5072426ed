/*
 * Runs one log collection from start to end. collect_support_logs claims the shared busy flag and
 * holds an UnfinishedWork while it awaits collect. collect builds the summary (time, OS version,
 * machine name, one line per catalog app) and passes it, with a catalog copy, to zip_logs. An
 * error or exception becomes a failure message. A success reveals the archive and reports its file
 * count and size. The events receive the start message and the result, and after message_lifetime
 * the same result again so it can expire.
 */
#include "support_logs/collect_logs.h"

#include <fmt/format.h>

#include <exception>
#include <map>

#include "base/one_line.h"
#include "base/text.h"
#include "catalog/catalog_store.h"
#include "catalog/installed_apps.h"
#include "config/build_config.h"
#include "platform/opener.h"
#include "platform/system_tools.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"
#include "support_logs/log_tree.h"
#include "support_logs/support_archive.h"

namespace fs = std::filesystem;

namespace hub {
namespace {

constexpr std::string_view log_target = "VantrelHub::logs";

// `text` padded with spaces to `width` characters (not bytes); never cut.
std::string padded(const std::string& text, size_t width) {
  // Counts code points through the UTF-32 conversion. So "Café" (5 bytes) counts as 4, and padding
  // it to 6 adds 2 spaces; a text at or past `width` is returned unchanged.
  size_t chars = utf8_to_u32(text).size();
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Made outside the coroutine: see the note on GCC 12 in runtime/runtime.h.
auto app_lines_job(std::vector<AppRecord> apps, std::map<std::string, FeedEntry> feeds) {
  // The lambda owns both snapshots, so installed_version runs per app on the blocking thread. An
  // app's latest version comes from the feed entry with the same id and stays empty when there is
  // none.
  return [apps = std::move(apps), feeds = std::move(feeds)] {
    std::vector<SummaryApp> lines;
    for (const AppRecord& app : apps) {
      SummaryApp line{app.name, installed_version(app), std::nullopt};
      if (auto it = feeds.find(app.id); it != feeds.end()) line.latest = it->second.version;
      lines.push_back(std::move(line));
    }
    return lines;
  };
}

// The steps run one after another. A failed sw_vers or computer-name lookup only leaves its
// optional empty, so a summary is still produced without them.
Task<std::string> build_summary(SupportLogsContext& ctx) {
  TaskRuntime& rt = *ctx.runtime;
  SummaryFacts facts;
  facts.collected = local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S %z");
  facts.hub_version = config::version;
  std::vector<std::string> sw_vers_args{std::string("-productVersion")};
  auto os_version = co_await command_output(rt, std::string("sw_vers"), std::move(sw_vers_args));
  if (os_version.ok()) facts.os_version = std::move(os_version.value());
  auto machine = co_await computer_name(rt);
  if (machine.ok()) facts.machine = std::move(machine.value());
  // Each lock is held only for its copy.
  std::vector<AppRecord> apps = ctx.catalog->copy();
  std::map<std::string, FeedEntry> feeds = ctx.feeds->copy();
  facts.apps = co_await run_blocking(rt, app_lines_job(std::move(apps), std::move(feeds)));
  co_return summary_text(facts);
}

// The collection itself; the message for the window.
Task<std::string> collect(SupportLogsContext& ctx) {
  Result<ArchiveResult> result;
  // An exception must not leave the busy flag set for good: it ends the run
  // as a failure like any other.
  try {
    std::string summary = co_await build_summary(ctx);
    // The catalog is copied again because the earlier copy was moved into the app-lines job.
    result = co_await zip_logs(*ctx.runtime, ctx.catalog->copy(), std::move(summary));
  } catch (const std::exception& e) { result = make_error(e.what()); }
  if (!result) {
    // A run stopped by the quit is no fault of its own.
    if (quitting()) HUB_INFO(log_target, "collecting logs stopped: {}", result.error());
    else HUB_ERROR(log_target, "collecting logs failed: {}", result.error());
    co_return "Collecting logs failed: " + one_line_message(result.error());
  }
  const ArchiveResult& archive = result.value();
  const std::string name = utf8_lossy(archive.path.filename().string());
  HUB_INFO(log_target, "collected {} log file(s) ({}) into {}", archive.files, format_size(archive.bytes),
           archive.path.string());
  reveal_in_finder(archive.path);
  // A zero count still means an archive was made; it holds summary.txt alone, hence the second
  // message.
  if (archive.files != 0)
    co_return fmt::format("Saved {} to the Desktop · {} files, {}", name, archive.files, format_size(archive.bytes));
  co_return fmt::format("No recent logs found — saved {} (summary only) to the Desktop", name);
}

}  // namespace

const char* build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Header lines first, then one row per app with the name padded to 26 characters and the installed
// text to 12. For example, installed "" with latest "2.1" prints "(version unknown)" and "2.1",
// while a missing value prints "—".
std::string summary_text(const SummaryFacts& facts) {
  std::string out = "Vantrel Hub — log bundle\n";
  out += fmt::format("Collected: {}\n", facts.collected);
  out += fmt::format("Hub version: {}\n", facts.hub_version);
  if (facts.os_version) out += fmt::format("OS: macOS {} ({})\n", *facts.os_version, build_architecture());
  else out += fmt::format("OS: macos {}\n", build_architecture());
  if (facts.machine) out += fmt::format("Machine: {}\n", *facts.machine);
  out += "\nApps:\n";
  for (const SummaryApp& app : facts.apps) {
    std::string installed = !app.installed ? "—" : app.installed->empty() ? "(version unknown)" : *app.installed;
    out += fmt::format("  {} installed {} latest {}\n", padded(app.name, 26), padded(installed, 12),
                       app.latest.value_or("—"));
  }
  return out;
}

Task<void> collect_support_logs(SupportLogsContext ctx) {
  // exchange sets the flag and returns its old value in one atomic step. Of two quick clicks only
  // the first sees false and runs; the second ends without any event.
  if (ctx.busy->exchange(true)) co_return;
  std::string message;
  {
    // The quit waits for the collection to remove what it made.
    const UnfinishedWork work;
    ctx.events->on_collecting_started(std::string("Collecting logs…"));
    message = co_await collect(ctx);
    // Cleared before on_collecting_finished, so the control that event frees can start a new run
    // at once.
    ctx.busy->store(false);
    ctx.events->on_collecting_finished(message);
  }
  // The wait is outside the block, so a quit does not wait out the message lifetime. The message
  // is then handed to the expiry event.
  co_await sleep_for(ctx.message_lifetime);
  ctx.events->on_message_expired(std::move(message));
}

void on_collect_logs(const SupportLogsContext& ctx) { ctx.runtime->spawn(collect_support_logs(ctx)); }

}  // namespace hub
