#include "updates/catalog_loader.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/version.h"
#include "catalog/appcast.h"
#include "catalog/installed_apps.h"
#include "catalog/manifest.h"
#include "config/build_config.h"
#include "runtime/logging.h"
#include "runtime/one_shot.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"
#include "updates/builtin_icons.h"
#include "updates/catalog_events.h"
#include "updates/icons.h"

namespace hub {

namespace {

constexpr std::string_view manifest_target = "VantrelHub::manifest";
constexpr std::string_view feed_target = "VantrelHub::feeds";
constexpr std::chrono::seconds manifest_timeout{15};
constexpr std::chrono::seconds feed_timeout{20};

// The latest release of an application: none when the feed has none, the
// reason when the feed cannot be fetched or read.
// The 20 s limit holds for the fetch and the reading together, from the
// request's turn in the client's line: a reading that ends past it counts as
// the timeout.
Task<Result<std::optional<FeedEntry>>> fetch_feed_entry(HttpClientHandle client, std::string url) {
  using Clock = std::chrono::steady_clock;
  auto started = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  HttpOptions options = HttpOptions::limited(feed_timeout, feed_body_limit);
  options.on_start = [started] { started->store(Clock::now().time_since_epoch().count()); };
  auto fetch = fetch_text(std::move(client), std::move(url), std::move(options));
  auto text = co_await std::move(fetch);
  if (!text.ok()) co_return make_error(text.error());
  auto entry = read_update_feed(*text);
  const Clock::time_point deadline = Clock::time_point(Clock::duration(started->load())) + feed_timeout;
  if (Clock::now() > deadline) co_return make_error("the feed was not read within its time limit");
  co_return entry;
}

struct Decision {
  AppStatus status;
  std::string message;
};

Decision decide(bool has_feed, const std::optional<FeedEntry>& entry, const std::optional<std::string>& installed) {
  if (!has_feed) return {AppStatus::Unavailable, "Not available on macOS"};
  if (!entry) {
    if (!installed) return {AppStatus::Unavailable, "No release published yet"};
    return {AppStatus::Installed, ""};
  }
  if (!installed) return {AppStatus::Available, ""};
  if (installed->empty()) return {AppStatus::Installed, ""};
  return {is_update_available(*installed, entry->version) ? AppStatus::UpdateAvailable : AppStatus::Installed, ""};
}

// A test build holds the manifest's reading here for good when
// VANTREL_HUB_HOLD_MANIFEST_READ names a file (which it then writes), as a
// reader that takes long would: the quit must not wait for it.
void hold_manifest_read_for_tests() {
#ifdef HUB_TEST_OVERRIDES
  const char* mark = std::getenv("VANTREL_HUB_HOLD_MANIFEST_READ");
  if (!mark || !*mark) return;
  (void)write_file_atomically(mark, "held\n", Sync::Cache);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}

// One of a run's checkers: checks the next unchecked application of the
// catalog of `generation`, until none is left, the catalog was replaced or
// the program quits.
// Every so many checks a checker waits until the outside has taken in its
// reports: a window slower than the checks holds at most this many reports
// of each checker, and a quit is not held up by a queue of them.
constexpr size_t checks_between_waits = 16;

Task<void> check_in_turn(HubContext ctx, std::shared_ptr<std::atomic<size_t>> next, std::uint64_t generation) {
  for (size_t done = 1; !quitting(); ++done) {
    const size_t position = next->fetch_add(1);
    std::optional<AppRecord> record = ctx.catalog->record_at(position, generation);
    if (!record) co_return;
    auto check = check_app_feed(ctx, std::move(*record), position);
    try {
      co_await std::move(check);
    } catch (...) {
      // One check's failure ends no other check.
      log_escaped_exception("feed check", std::current_exception());
    }
    if (done % checks_between_waits == 0) {
      OneShot taken;
      ctx.events.get<CatalogEvents>()->on_taken_in(taken.sender());
      auto wait = taken.wait();
      co_await std::move(wait);
    }
  }
}

}  // namespace

Task<void> check_app_feed(HubContext ctx, AppRecord record, std::size_t position) {
  // A plug-in: only a download and its icon.
  if (is_plug_in(record)) {
    std::string url = *download_of(record);
    auto icon_task = fetch_icon(ctx.runtime, ctx.client, copy_app_record(record));
    auto icon = co_await std::move(icon_task);
    DownloadOnlyUpdate update;
    update.tile = TileRef{static_cast<int>(position), record.id};
    update.download_url = std::move(url);
    if (icon) update.icon_file = icon->string();
    ctx.events.get<CatalogEvents>()->on_download_only(std::move(update));
    co_return;
  }

  const std::optional<std::string> installed = installed_version(record);

  std::optional<FeedEntry> entry;
  if (record.feed_url) {
    auto feed_task = fetch_feed_entry(ctx.client, *record.feed_url);
    auto fetched = co_await std::move(feed_task);
    // The tile reads as if no release were published; the log says why.
    if (fetched.ok()) entry = std::move(fetched.value());
    else HUB_WARN(feed_target, "update feed of {} unavailable: {}", record.id, fetched.error());
  }

  auto icon_task = fetch_icon(ctx.runtime, ctx.client, copy_app_record(record));
  auto icon = co_await std::move(icon_task);

  const Decision decision = decide(record.feed_url.has_value(), entry, installed);

  if (entry) {
    FeedEntry copy = copy_feed_entry(*entry);
    std::lock_guard lock(ctx.feeds->mutex);
    ctx.feeds->entries.insert_or_assign(record.id, std::move(copy));
  }

  FeedResultUpdate update;
  update.tile = TileRef{static_cast<int>(position), record.id};
  update.installed_version = installed.value_or("");
  update.latest_version = entry ? entry->version : "";
  update.message = decision.message;
  update.release_notes_link = entry && entry->release_notes_link ? *entry->release_notes_link : "";
  if (icon) update.icon_file = icon->string();
  update.status = decision.status;
  ctx.events.get<CatalogEvents>()->on_app_checked(std::move(update));
}

Task<void> load_catalog(HubContext ctx) {
  auto run = load_catalog_from(std::move(ctx), config::catalog_endpoint);
  co_await std::move(run);
}

Task<void> load_catalog_from(HubContext ctx, std::string endpoint) {
  const std::shared_ptr<CatalogEvents> events = ctx.events.get<CatalogEvents>();
  events->on_refreshing(true);

  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto fetch = fetch_text(ctx.client, endpoint + "/appcast/manifest.xml",
                          HttpOptions::limited(manifest_timeout, manifest_body_limit));
  auto text = co_await std::move(fetch);

  hold_manifest_read_for_tests();
  std::optional<std::string> failure;
  std::vector<AppRecord> fetched;
  if (!text.ok()) {
    failure = text.error();
  } else {
    auto parsed = parse_manifest(*text);
    if (!parsed.ok()) failure = parsed.error();
    else fetched = std::move(parsed.value());
  }

  std::vector<AppRecord> records;
  if (failure) {
    HUB_WARN(manifest_target, "remote manifest unavailable ({}), using bundled fallback", *failure);
  } else if (fetched.empty()) {
    HUB_WARN(manifest_target, "remote manifest was empty, using bundled fallback");
  } else {
    HUB_INFO(manifest_target, "loaded {} apps from remote manifest", fetched.size());
    records = std::move(fetched);
  }
  if (records.empty()) {
    auto builtin = parse_manifest(builtin_manifest());
    if (builtin.ok()) records = std::move(builtin.value());
  }

  std::vector<std::string> stored_ids;
  // The catalog this run checks: the one it compared with, or the one it put
  // in place (another run may replace it meanwhile: that run checks its own).
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(ctx.catalog->mutex);
    for (const auto& r : ctx.catalog->records) stored_ids.push_back(r.id);
    generation = ctx.catalog->generation;
  }
  bool differ = stored_ids.size() != records.size();
  for (size_t i = 0; !differ && i < records.size(); ++i) differ = stored_ids[i] != records[i].id;

  if (differ && !records.empty()) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& r : records) ids.push_back(r.id);
    // The window takes its rows from the records before the catalog keeps
    // them: one copy of a large catalog, not one per stage.
    OneShot shown;
    events->on_catalog_replaced(records, shown.sender());
    generation = ctx.catalog->replace(std::move(records));
    // The window looks up a tile's first icon only as the tile comes into
    // view; every application's built-in icon file is there before its check.
    write_builtin_icons(ids);
    ids = {};
    auto wait = shown.wait();
    co_await std::move(wait);
  }
  // With equal ids the fetched records are dropped: the stored ones stay.

  // Every check of a catalog up to max_running_checks starts before the first
  // is awaited, so a run takes about as long as its slowest check. A larger
  // catalog is checked that many at a time, each check taking its record
  // when it starts: memory and requests follow the checks that run, not the
  // catalog's size. A quit starts no further check, and a catalog replaced
  // meanwhile is checked by the run that replaced it.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  std::vector<OneShot> finished(max_running_checks);
  auto ex = ctx.runtime->executor();
  for (auto& f : finished) {
    auto done = f.sender();
    asio::co_spawn(ex, check_in_turn(ctx, next, generation), [done](std::exception_ptr e) {
      log_escaped_exception("feed check", e);
      done->complete();
    });
  }
  for (auto& f : finished) {
    auto wait = f.wait();
    co_await std::move(wait);
  }

  events->on_refreshing(false);
}

void spawn_load_catalog(HubContext ctx) { ctx.runtime->spawn(load_catalog(std::move(ctx))); }

void on_reload_catalog(const HubContext& ctx) { spawn_load_catalog(ctx); }

Task<void> load_catalog_then(HubContext ctx, std::string endpoint, AfterCatalogRun after) {
  auto run = load_catalog_from(std::move(ctx), std::move(endpoint));
  co_await std::move(run);
  auto next = after();
  co_await std::move(next);
}

Task<void> refresh_loop(HubContext ctx, AfterCatalogRun after_run) {
  auto loop = refresh_loop_with(std::move(ctx), std::move(after_run), refresh_period, config::catalog_endpoint);
  co_await std::move(loop);
}

Task<void> refresh_loop_with(HubContext ctx, AfterCatalogRun after_run, std::chrono::steady_clock::duration period,
                             std::string endpoint) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks keep to start + k * period; a due time already past fires at once,
  // so missed ticks are caught up one after another.
  auto due = std::chrono::steady_clock::now() + period;  // the first, immediate tick starts nothing
  while (true) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += period;
    auto run = load_catalog_then(ctx, endpoint, after_run);
    co_await std::move(run);
  }
}

}  // namespace hub
