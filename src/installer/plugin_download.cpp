#include "installer/plugin_download.h"

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "base/one_line.h"
#include "catalog/lookup.h"
#include "installer/download.h"
#include "installer/install_events.h"
#include "installer/running_set.h"
#include "platform/opener.h"
#include "platform/staging.h"
#include "runtime/logging.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// What killed runs left in Downloads under a temporary name (made outside
// the coroutine: see the note on GCC 12 in runtime/runtime.h).
std::function<void()> partials_removal(fs::path folder) {
  return [folder] { remove_dead_partials_blocking(folder); };
}
}  // namespace

Task<void> remove_plugin_download_leftovers(TaskRuntime& rt) {
  co_await run_blocking(rt, partials_removal(downloads_dir()));
}

Task<void> download_app_file(HubContext ctx, std::string app_id) {
  auto found = find_app_at(ctx, app_id);
  if (!found) co_return;
  const auto& url = download_of(found->record);
  if (!url) co_return;
  // One run per application: a second request while this one runs ends here.
  if (!running_downloads().claim(app_id)) co_return;
  RunningClaim claim{running_downloads(), app_id};
  const TileRef tile{static_cast<int>(found->position), app_id};
  const std::shared_ptr<InstallEvents> events = ctx.events.get<InstallEvents>();

  // The quit waits for the transfer to remove its partial file.
  const UnfinishedWork work;
  events->on_started(tile);
  co_await remove_plugin_download_leftovers(*ctx.runtime);
  ProgressReport report = progress_events(events, tile, &InstallEvents::on_download_progress);
  std::string link = *url;
  auto file = co_await download_with_progress(ctx.client, std::move(link), DownloadVariant::PlugIn, std::move(report));
  if (!file.ok() && quitting()) {
    HUB_INFO(log_target, "download of {} stopped: {}", app_id, file.error());
    co_return;
  }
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

}  // namespace hub
