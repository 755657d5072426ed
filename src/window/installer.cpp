/*
 * Runs application installs and plug-in downloads as tasks on the shared runtime, and turns their
 * progress and outcome into tile row changes that are posted to the window thread. An install
 * looks up the feed entry, then downloads with progress, checks the signature on a mapped file,
 * installs the bundle and deletes the download. A plug-in download saves the file and reveals it.
 * Two process-wide sets let only one install and one download of each application run at a time;
 * the window callbacks check them before spawning, and each task claims its entry again before
 * doing any work.
 */
#include "window/installer.h"

#include <mutex>
#include <set>

#include "window/catalog.h"
#include "installer/download.h"
#include "installer/installed_apps.h"
#include "runtime/logging.h"
#include "window/main_window.h"
#include "base/one_line.h"
#include "platform/opener.h"
#include "window/progress_coalescer.h"
#include "installer/signature.h"
#include "window/tile_model.h"
#include "installer/unpack.h"
#include "window/window_message.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// One run per application at a time: a second Install or Retry while the
// first still runs would share its file names and fight over the bundle.
class RunningSet {
 public:
  // Returns true only for the caller that adds the id; for an id already present, insert's second
  // is false, so a second Install of the same app stops here.
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  // Erasing an id that is not present does nothing.
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  // Only a snapshot: the answer can change right after the lock drops, which is why each task
  // still calls claim itself.
  bool contains(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
  }

 private:
  // Guards ids_; tasks on runtime threads and the window thread reach the same set.
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// Function-local statics are built on first use and are thread-safe to initialise. Installs and
// downloads are separate sets, so an install and a plug-in download of the same id do not exclude
// each other.
RunningSet& installs() {
  static RunningSet set;
  return set;
}
RunningSet& downloads() {
  static RunningSet set;
  return set;
}

// Built only after claim succeeded, so its destructor releases exactly the entry its task owns, at
// whichever co_return the task leaves by.
struct Claim {
  RunningSet& set;
  // Held by value so the release still has the id after the caller's string is gone.
  std::string id;
  ~Claim() { set.release(id); }
};

// The closure looks the tile model up when it runs on the window thread; if the state has no model
// then, the change is dropped.
void post_row_update(const WindowHandle& w, TileRef tile, std::function<void(TileListModel&, const TileRef&)> change) {
  post_window_message(w, [tile = std::move(tile), change = std::move(change)](MainWindow& window) {
    if (auto* tiles = window.state().tiles()) change(*tiles, tile);
  });
}

// Prefers download_url and falls back to any_download_url; with neither, the download and reveal
// callbacks return without any tile change.
std::optional<std::string> plug_in_url(const AppRecord& record) {
  if (record.download_url) return record.download_url;
  return record.any_download_url;
}
}  // namespace

namespace tile_updates {
void no_release_info(TileListModel& tiles, const TileRef& tile) {
  tiles.update_row(tile, [](TileRow& row) {
    row.message = QStringLiteral("no release information");
    row.state = static_cast<int>(TileState::Failed);
  });
}
// Clears any earlier failure message and resets progress to 0 before a new transfer.
void transfer_started(TileListModel& tiles, const TileRef& tile) {
  tiles.update_row(tile, [](TileRow& row) {
    row.message.clear();
    row.progress = 0;
    row.state = static_cast<int>(TileState::Downloading);
  });
}
// A fraction of 1.0 or more means the download is complete and the row turns to Installing; for
// example 0.5 stays Downloading.
void install_progress(TileListModel& tiles, const TileRef& tile, float fraction) {
  tiles.update_row(tile, [fraction](TileRow& row) {
    row.progress = fraction;
    row.state = static_cast<int>(fraction >= 1.0f ? TileState::Installing : TileState::Downloading);
  });
}
void download_progress(TileListModel& tiles, const TileRef& tile, float fraction) {
  tiles.update_row(tile, [fraction](TileRow& row) {
    row.progress = fraction;
    row.state = static_cast<int>(TileState::Downloading);
  });
}
void install_done(TileListModel& tiles, const TileRef& tile, const std::string& version) {
  tiles.update_row(tile, [&version](TileRow& row) {
    row.installed_version = QString::fromStdString(version);
    row.message.clear();
    row.progress = 0;
    row.state = static_cast<int>(TileState::Installed);
  });
}
// Keeps the last progress value; only the message and state change.
void install_failed(TileListModel& tiles, const TileRef& tile, const std::string& message) {
  tiles.update_row(tile, [&message](TileRow& row) {
    row.message = QString::fromStdString(message);
    row.state = static_cast<int>(TileState::Failed);
  });
}
void download_done(TileListModel& tiles, const TileRef& tile) {
  tiles.update_row(tile, [](TileRow& row) {
    row.message.clear();
    row.progress = 0;
    row.state = static_cast<int>(TileState::Downloaded);
  });
}
// Resets progress and returns the row to DownloadOnly rather than Failed, keeping the message.
void download_failed(TileListModel& tiles, const TileRef& tile, const std::string& message) {
  tiles.update_row(tile, [&message](TileRow& row) {
    row.message = QString::fromStdString(message);
    row.progress = 0;
    row.state = static_cast<int>(TileState::DownloadOnly);
  });
}
}  // namespace tile_updates

// Each apply_* posts the matching tile_updates change to the window thread and returns at once.
void apply_no_release_info(const WindowHandle& w, TileRef tile) {
  post_row_update(w, std::move(tile), tile_updates::no_release_info);
}
void apply_transfer_started(const WindowHandle& w, TileRef tile) {
  post_row_update(w, std::move(tile), tile_updates::transfer_started);
}
// Progress comes after every chunk; the coalescer hands the window only the
// newest fraction of a row, still in order with the other updates.
void apply_install_progress(const WindowHandle& w, TileRef tile, float fraction) {
  post_row_progress(w, tile, fraction, [](TileRow& row, float f) {
    row.progress = f;
    row.state = static_cast<int>(f >= 1.0f ? TileState::Installing : TileState::Downloading);
  });
}
void apply_download_progress(const WindowHandle& w, TileRef tile, float fraction) {
  post_row_progress(w, tile, fraction, [](TileRow& row, float f) {
    row.progress = f;
    row.state = static_cast<int>(TileState::Downloading);
  });
}
void apply_install_done(const WindowHandle& w, TileRef tile, std::string version) {
  post_row_update(w, std::move(tile),
                  [version = std::move(version)](TileListModel& t, const TileRef& r) {
                    tile_updates::install_done(t, r, version);
                  });
}
void apply_install_failed(const WindowHandle& w, TileRef tile, std::string message) {
  post_row_update(w, std::move(tile),
                  [message = std::move(message)](TileListModel& t, const TileRef& r) {
                    tile_updates::install_failed(t, r, message);
                  });
}
void apply_download_done(const WindowHandle& w, TileRef tile) {
  post_row_update(w, std::move(tile), tile_updates::download_done);
}
void apply_download_failed(const WindowHandle& w, TileRef tile, std::string message) {
  post_row_update(w, std::move(tile),
                  [message = std::move(message)](TileListModel& t, const TileRef& r) {
                    tile_updates::download_failed(t, r, message);
                  });
}

// Reads the set under its lock; used by the callbacks to skip spawning a task that would stop at
// claim.
bool install_running(const std::string& app_id) { return installs().contains(app_id); }
bool download_running(const std::string& app_id) { return downloads().contains(app_id); }

namespace {
// Progress reports are built outside the coroutines: GCC 12 mishandles
// lambdas with captures created inside a co_await expression.
ProgressReport install_report(WindowHandle w, TileRef tile) {
  // Each report holds its own copies of the handle and tile, so it can be called from any thread
  // after the task's locals change.
  return [w = std::move(w), tile = std::move(tile)](float f) { apply_install_progress(w, tile, f); };
}
ProgressReport download_report(WindowHandle w, TileRef tile) {
  return [w = std::move(w), tile = std::move(tile)](float f) { apply_download_progress(w, tile, f); };
}

// Steps 6 to 10 of an install: the installed bundle's path or the error.
Task<Result<fs::path>> download_and_install(HubContext& ctx, const TileRef& tile, const FeedEntry& release,
                                            const AppRecord& record) {
  // Only a successful install deletes the downloaded file here; every earlier failure returns with
  // the file left in place.
  ProgressReport report = install_report(ctx.window_handle(), tile);
  std::string url = release.url;
  auto file = co_await download_with_progress(ctx.client, std::move(url), DownloadVariant::Release, std::move(report));
  if (!file.ok()) co_return make_error(file.error());
  // The signature is required only after the download; a feed entry without one fails here.
  if (!release.ed_signature) co_return make_error("no signature in appcast; refusing to install");
  fs::path path = file.value();
  std::string signature = *release.ed_signature;
  // The file is mapped rather than read onto the heap; the check is one pass.
  auto check = [path, signature]() -> Result<bool> {
    auto mapped = MappedFile::open(path);
    if (!mapped.ok()) return make_error(fmt::format("cannot read download: {}", mapped.error()));
    // An error means the check could not be done; false means the signature did not match. The two
    // are reported with different messages below.
    return verify_release_signature(*mapped, signature, release_public_key());
  };
  auto verified = co_await run_blocking(*ctx.runtime, std::move(check));
  if (!verified.ok()) co_return make_error(verified.error());
  if (!verified.value()) co_return make_error("signature verification failed; download may be tampered");
  auto installed = co_await install_downloaded(*ctx.runtime, path, copy_feed_entry(release), copy_app_record(record));
  // An install error is returned unchanged to the caller.
  if (!installed.ok()) co_return installed;
  auto remove_download = [path] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  // The error_code overload of remove does not throw, so a failed deletion is ignored and the
  // install still counts as done.
  co_await run_blocking(*ctx.runtime, std::move(remove_download));
  co_return installed;
}
}  // namespace

// Returns without any tile change when the app is not in the catalog or an install of it already
// runs; the claim comes after both lookups.
Task<void> run_install(HubContext ctx, std::string app_id) {
  auto [found, position] = app_index(ctx, app_id);
  if (!found) co_return;
  auto record = find_app(ctx, app_id);
  if (!record) co_return;
  if (!installs().claim(app_id)) co_return;
  Claim claim{installs(), app_id};
  const TileRef tile{static_cast<int>(position), app_id};
  WindowHandle w = ctx.window_handle();

  // Without a feed entry the tile turns Failed; the claim is released as the task returns.
  auto release = ctx.feed_for(app_id);
  if (!release) {
    apply_no_release_info(w, tile);
    co_return;
  }
  apply_transfer_started(w, tile);
  auto installed = co_await download_and_install(ctx, tile, *release, *record);
  // The full error goes to the log; the tile gets it reduced by one_line_message.
  if (!installed.ok()) {
    HUB_ERROR(log_target, "install of {} failed: {}", app_id, installed.error());
    apply_install_failed(w, tile, one_line_message(installed.error()));
    co_return;
  }
  // The version shown is the one of the bundle just put in place, which may
  // be named differently from the catalog's bundle name.
  std::string version = bundle_version(installed.value()).value_or("");
  HUB_INFO(log_target, "installed {} {} at {}", app_id, version, installed.value().string());
  apply_install_done(w, tile, version);
}

// Same order as run_install, but a record without any download URL returns silently, before the
// claim.
Task<void> download_app_file(HubContext ctx, std::string app_id) {
  auto [found, position] = app_index(ctx, app_id);
  if (!found) co_return;
  auto record = find_app(ctx, app_id);
  if (!record) co_return;
  auto url = plug_in_url(*record);
  if (!url) co_return;
  if (!downloads().claim(app_id)) co_return;
  Claim claim{downloads(), app_id};
  const TileRef tile{static_cast<int>(position), app_id};
  WindowHandle w = ctx.window_handle();

  apply_transfer_started(w, tile);
  ProgressReport report = download_report(w, tile);
  std::string link = *url;
  auto file = co_await download_with_progress(ctx.client, std::move(link), DownloadVariant::PlugIn, std::move(report));
  if (!file.ok()) {
    HUB_ERROR(log_target, "download of {} failed: {}", app_id, file.error());
    apply_download_failed(w, tile, one_line_message(file.error()));
    co_return;
  }
  HUB_INFO(log_target, "downloaded {} to {}", app_id, file.value().string());
  fs::path saved = file.value();
  // The reveal runs on its own request thread, so the tile update below does not wait for it.
  start_request_thread([saved] { reveal_thread(saved); });
  apply_download_done(w, tile);
}

// The task receives its own copy of the context; the copy shares the runtime, client, catalog and
// feed results through their shared pointers.
void on_install_app(const HubContext& ctx, const std::string& app_id) {
  if (install_running(app_id)) return;
  ctx.runtime->spawn(run_install(ctx, app_id));
}

void on_download_app(const HubContext& ctx, const std::string& app_id) {
  if (download_running(app_id)) return;
  ctx.runtime->spawn(download_app_file(ctx, app_id));
}

// Not guarded by either set; returns silently when the record or its installed bundle cannot be
// found.
void on_launch_app(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  auto bundle = find_installed_app(*record);
  if (!bundle) return;
  fs::path path = *bundle;
  start_request_thread([path] { launch_app_thread(path); });
}

// The path is computed from the URL alone, not from a finished download.
void on_reveal_download(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  auto url = plug_in_url(*record);
  if (!url) return;
  fs::path path = downloads_path(*url);
  start_request_thread([path] { reveal_thread(path); });
}

}  // namespace hub
