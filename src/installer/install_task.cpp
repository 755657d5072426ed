#include "installer/install_task.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/files.h"
#include "base/one_line.h"
#include "catalog/installed_apps.h"
#include "catalog/lookup.h"
#include "installer/download.h"
#include "installer/install_events.h"
#include "installer/leftovers.h"
#include "installer/release_check.h"
#include "installer/running_set.h"
#include "installer/signature.h"
#include "installer/unpack.h"
#include "platform/staging.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// The jobs of download_and_install, made outside the coroutine (see the note
// on GCC 12 in runtime/runtime.h).
std::function<Result<bool>()> checking(std::shared_ptr<ReleaseCheck> check) {
  return [check] { return check->finish(); };
}

CheckedFile checked_file(std::shared_ptr<ReleaseCheck> check, fs::path path) {
  return [check, path] { return check->names_checked_file(path); };
}

// Removes the download, and the run's folder it is in, unless its name went
// to another file.
std::function<void()> removal(std::shared_ptr<ReleaseCheck> check, fs::path path) {
  return [check, path] {
    if (check->names_checked_file(path)) ::unlink(path.c_str());
    ::rmdir(path.parent_path().c_str());
  };
}

// The download, its signature check and the install proper: the installed
// bundle's path or the error. The release is hashed while it downloads (R
// and the key are known before its first byte), and the install reads the
// file that was checked: the check holds it open and its path is compared
// with it around each tool that opens it.
Task<Result<fs::path>> download_and_install(HubContext& ctx, const TileRef& tile, const FeedEntry& release,
                                            const AppRecord& record, const fs::path& folder) {
  ProgressReport report = progress_events(ctx.events.get<InstallEvents>(), tile, &InstallEvents::on_install_progress);
  std::string url = release.url;
  std::shared_ptr<ReleaseCheck> check;
  if (release.ed_signature) check = std::make_shared<ReleaseCheck>(*release.ed_signature, release_public_key());
  auto download =
      download_with_progress(ctx.client, std::move(url), DownloadVariant::Release, std::move(report), check, folder);
  auto file = co_await std::move(download);
  if (!file.ok()) co_return make_error(file.error());
  if (!check) co_return make_error("no signature in appcast; refusing to install");
  fs::path path = file.value();
  auto job = checking(check);
  auto verify = run_blocking(*ctx.runtime, std::move(job));
  auto verified = co_await std::move(verify);
  if (quitting()) {
    auto discard = removal(check, path);
    co_await run_blocking(*ctx.runtime, std::move(discard));
    co_return make_error(quitting_text);
  }
  if (!verified.ok()) co_return make_error(verified.error());
  if (!verified.value()) co_return make_error(tampered_release_text);
  auto install = install_downloaded(*ctx.runtime, path, copy_feed_entry(release), copy_app_record(record),
                                    checked_file(check, path));
  auto installed = co_await std::move(install);
  // A failed install keeps its download; one stopped by the quit does not.
  if (!installed.ok() && !quitting()) co_return installed;
  auto tidy = removal(check, path);
  auto remove_download = run_blocking(*ctx.runtime, std::move(tidy));
  co_await std::move(remove_download);
  co_return installed;
}
// Removes the run's own download folder with all it holds.
std::function<void()> folder_removal(fs::path folder) {
  return [folder] { remove_tree(folder); };
}
}  // namespace

Task<void> run_install(HubContext ctx, std::string app_id) {
  auto found = find_app_at(ctx, app_id);
  if (!found) co_return;
  // One run per application: a second request while this one runs ends here.
  if (!running_installs().claim(app_id)) co_return;
  RunningClaim claim{running_installs(), app_id};
  const TileRef tile{static_cast<int>(found->position), app_id};
  const std::shared_ptr<InstallEvents> events = ctx.events.get<InstallEvents>();

  auto release = ctx.feed_for(app_id);
  if (!release) {
    events->on_install_failed(tile, no_release_info_text);
    co_return;
  }
  // The quit waits for the run to remove what it made.
  const UnfinishedWork work;
  if (quitting()) co_return;
  // What runs that ended abnormally left goes first; this run downloads
  // into a folder of its own, which no other run (of this copy or another
  // sharing the staging folder) writes to or removes.
  const StagingClaim download(unique_temp_path("dl"));
  events->on_started(tile);
  co_await remove_install_leftovers(*ctx.runtime);
  auto installed = co_await download_and_install(ctx, tile, *release, found->record, download.path());
  if (!installed.ok() && quitting()) {
    // A download cut short by the quit is of no use to any run.
    co_await run_blocking(*ctx.runtime, folder_removal(download.path()));
    HUB_INFO(log_target, "install of {} stopped: {}", app_id, installed.error());
    co_return;
  }
  if (!installed.ok()) {
    HUB_ERROR(log_target, "install of {} failed: {}", app_id, installed.error());
    events->on_install_failed(tile, one_line_message(installed.error()));
    co_return;
  }
  // The tile shows what the next update check will find: the version under
  // the catalog's bundle name, not that of a bundle the release named otherwise.
  std::string version = installed_version(found->record).value_or("");
  HUB_INFO(log_target, "installed {} at {}; installed version \"{}\"", app_id, installed.value().string(), version);
  events->on_installed(tile, version);
}

}  // namespace hub
