#include "installer/plugin_download.h"

#include <asio/awaitable.hpp>
#include <filesystem>

#include "base/one_line.h"
#include "catalog/lookup.h"
#include "installer/download.h"
#include "installer/install_events.h"
#include "installer/running_set.h"
#include "platform/opener.h"
#include "runtime/logging.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";
}  // namespace

std::optional<std::string> plug_in_url(const AppRecord& record) {
  if (record.download_url) return record.download_url;
  return record.any_download_url;
}

Task<void> download_app_file(HubContext ctx, std::string app_id) {
  auto [found, position] = app_index(ctx, app_id);
  if (!found) co_return;
  auto record = find_app(ctx, app_id);
  if (!record) co_return;
  auto url = plug_in_url(*record);
  if (!url) co_return;
  if (!running_downloads().claim(app_id)) co_return;
  RunningClaim claim{running_downloads(), app_id};
  const TileRef tile{static_cast<int>(position), app_id};
  const std::shared_ptr<InstallEvents> events = ctx.events.get<InstallEvents>();

  events->on_started(tile);
  ProgressReport report = progress_events(events, tile, &InstallEvents::on_download_progress);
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

}  // namespace hub
