#include "installer/install_task.h"

#include <mutex>
#include <set>

#include "catalog/lookup.h"
#include "installer/download.h"
#include "installer/install_events.h"
#include "catalog/installed_apps.h"
#include "runtime/logging.h"
#include "base/one_line.h"
#include "platform/opener.h"
#include "installer/signature.h"
#include "installer/unpack.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// One run per application at a time: a second Install or Retry while the
// first still runs would share its file names and fight over the bundle.
class RunningSet {
 public:
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  bool contains(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

RunningSet& installs() {
  static RunningSet set;
  return set;
}
RunningSet& downloads() {
  static RunningSet set;
  return set;
}

struct Claim {
  RunningSet& set;
  std::string id;
  ~Claim() { set.release(id); }
};

std::optional<std::string> plug_in_url(const AppRecord& record) {
  if (record.download_url) return record.download_url;
  return record.any_download_url;
}
}  // namespace

bool install_running(const std::string& app_id) { return installs().contains(app_id); }
bool download_running(const std::string& app_id) { return downloads().contains(app_id); }

namespace {
// Progress reports are built outside the coroutines: GCC 12 mishandles
// lambdas with captures created inside a co_await expression.
ProgressReport install_report(std::shared_ptr<InstallEvents> events, TileRef tile) {
  return [events = std::move(events), tile = std::move(tile)](float f) { events->on_install_progress(tile, f); };
}
ProgressReport download_report(std::shared_ptr<InstallEvents> events, TileRef tile) {
  return [events = std::move(events), tile = std::move(tile)](float f) { events->on_download_progress(tile, f); };
}

// Steps 6 to 10 of an install: the installed bundle's path or the error.
Task<Result<fs::path>> download_and_install(HubContext& ctx, const TileRef& tile, const FeedEntry& release,
                                            const AppRecord& record) {
  ProgressReport report = install_report(ctx.events.install, tile);
  std::string url = release.url;
  auto file = co_await download_with_progress(ctx.client, std::move(url), DownloadVariant::Release, std::move(report));
  if (!file.ok()) co_return make_error(file.error());
  if (!release.ed_signature) co_return make_error("no signature in appcast; refusing to install");
  fs::path path = file.value();
  std::string signature = *release.ed_signature;
  // The file is mapped rather than read onto the heap; the check is one pass.
  auto check = [path, signature]() -> Result<bool> {
    auto mapped = MappedFile::open(path);
    if (!mapped.ok()) return make_error(fmt::format("cannot read download: {}", mapped.error()));
    return verify_release_signature(*mapped, signature, release_public_key());
  };
  auto verified = co_await run_blocking(*ctx.runtime, std::move(check));
  if (!verified.ok()) co_return make_error(verified.error());
  if (!verified.value()) co_return make_error("signature verification failed; download may be tampered");
  auto installed = co_await install_downloaded(*ctx.runtime, path, copy_feed_entry(release), copy_app_record(record));
  if (!installed.ok()) co_return installed;
  auto remove_download = [path] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  co_await run_blocking(*ctx.runtime, std::move(remove_download));
  co_return installed;
}
}  // namespace

Task<void> run_install(HubContext ctx, std::string app_id) {
  auto [found, position] = app_index(ctx, app_id);
  if (!found) co_return;
  auto record = find_app(ctx, app_id);
  if (!record) co_return;
  if (!installs().claim(app_id)) co_return;
  Claim claim{installs(), app_id};
  const TileRef tile{static_cast<int>(position), app_id};
  const std::shared_ptr<InstallEvents> events = ctx.events.install;

  auto release = ctx.feed_for(app_id);
  if (!release) {
    events->on_install_failed(tile, no_release_info_text);
    co_return;
  }
  events->on_started(tile);
  auto installed = co_await download_and_install(ctx, tile, *release, *record);
  if (!installed.ok()) {
    HUB_ERROR(log_target, "install of {} failed: {}", app_id, installed.error());
    events->on_install_failed(tile, one_line_message(installed.error()));
    co_return;
  }
  // The version shown is the one of the bundle just put in place, which may
  // be named differently from the catalog's bundle name.
  std::string version = bundle_version(installed.value()).value_or("");
  HUB_INFO(log_target, "installed {} {} at {}", app_id, version, installed.value().string());
  events->on_installed(tile, version);
}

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
  const std::shared_ptr<InstallEvents> events = ctx.events.install;

  events->on_started(tile);
  ProgressReport report = download_report(events, tile);
  std::string link = *url;
  auto file = co_await download_with_progress(ctx.client, std::move(link), DownloadVariant::PlugIn, std::move(report));
  if (!file.ok()) {
    HUB_ERROR(log_target, "download of {} failed: {}", app_id, file.error());
    events->on_download_failed(tile, one_line_message(file.error()));
    co_return;
  }
  HUB_INFO(log_target, "downloaded {} to {}", app_id, file.value().string());
  fs::path saved = file.value();
  start_request_thread([saved] { reveal_thread(saved); });
  events->on_downloaded(tile);
}

void on_install_app(const HubContext& ctx, const std::string& app_id) {
  if (install_running(app_id)) return;
  ctx.runtime->spawn(run_install(ctx, app_id));
}

void on_download_app(const HubContext& ctx, const std::string& app_id) {
  if (download_running(app_id)) return;
  ctx.runtime->spawn(download_app_file(ctx, app_id));
}

void on_launch_app(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  auto bundle = find_installed_app(*record);
  if (!bundle) return;
  fs::path path = *bundle;
  start_request_thread([path] { launch_app_thread(path); });
}

void on_reveal_download(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  auto url = plug_in_url(*record);
  if (!url) return;
  fs::path path = downloads_path(*url);
  start_request_thread([path] { reveal_thread(path); });
}

}  // namespace hub
