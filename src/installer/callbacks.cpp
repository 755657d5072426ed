/*
 * Turns the tiles' control callbacks into background work. Install and download are spawned as
 * tasks on the context's runtime. Launch and reveal resolve a path on the calling thread and hand
 * it to a short request thread, and return silently when the id, the bundle or the download URL is
 * not found.
 */
#include "installer/callbacks.h"

#include <filesystem>

#include "catalog/installed_apps.h"
#include "catalog/lookup.h"
#include "installer/download.h"
#include "installer/install_task.h"
#include "installer/plugin_download.h"
#include "installer/running_set.h"
#include "platform/opener.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

void on_install_app(const HubContext& ctx, const std::string& app_id) { ctx.runtime->spawn(run_install(ctx, app_id)); }

void on_download_app(const HubContext& ctx, const std::string& app_id) {
  ctx.runtime->spawn(download_app_file(ctx, app_id));
}

void on_launch_app(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  auto bundle = find_installed_app(*record);
  if (!bundle) return;
  fs::path path = *bundle;
  // The path is captured by value, so the thread keeps its own path after this callback returns.
  start_request_thread([path] { launch_app_thread(path); });
}

void on_reveal_download(const HubContext& ctx, const std::string& app_id) {
  auto record = find_app(ctx, app_id);
  if (!record) return;
  const auto& url = download_of(*record);
  if (!url) return;
  fs::path path = downloads_path(*url);
  start_request_thread([path] { reveal_thread(path); });
}

}  // namespace hub
