#pragma once
// The installer's tasks, the tile updates they post and the window
// callbacks that start them.
#include <string>

#include "catalog/tile_ref.h"
#include "window/hub_context.h"
#include "runtime/runtime.h"

namespace hub {

class TileListModel;

// Install or update one application from its latest release.
Task<void> run_install(HubContext ctx, std::string app_id);
// Download a plug-in into ~/Downloads and show it in Finder.
Task<void> download_app_file(HubContext ctx, std::string app_id);

// Tile updates: each changes the row of `tile` while it still belongs to
// the application. The apply_* functions change a model directly (on the
// window thread); the post_* functions hand that to the window thread.
namespace tile_updates {
void no_release_info(TileListModel& tiles, const TileRef& tile);
void transfer_started(TileListModel& tiles, const TileRef& tile);
void install_progress(TileListModel& tiles, const TileRef& tile, float fraction);
void download_progress(TileListModel& tiles, const TileRef& tile, float fraction);
void install_done(TileListModel& tiles, const TileRef& tile, const std::string& version);
void install_failed(TileListModel& tiles, const TileRef& tile, const std::string& message);
void download_done(TileListModel& tiles, const TileRef& tile);
void download_failed(TileListModel& tiles, const TileRef& tile, const std::string& message);
}  // namespace tile_updates

void apply_no_release_info(const WindowHandle& w, TileRef tile);
void apply_transfer_started(const WindowHandle& w, TileRef tile);
void apply_install_progress(const WindowHandle& w, TileRef tile, float fraction);
void apply_download_progress(const WindowHandle& w, TileRef tile, float fraction);
void apply_install_done(const WindowHandle& w, TileRef tile, std::string version);
void apply_install_failed(const WindowHandle& w, TileRef tile, std::string message);
void apply_download_done(const WindowHandle& w, TileRef tile);
void apply_download_failed(const WindowHandle& w, TileRef tile, std::string message);

// Window callbacks.
void on_install_app(const HubContext& ctx, const std::string& app_id);
void on_download_app(const HubContext& ctx, const std::string& app_id);
void on_launch_app(const HubContext& ctx, const std::string& app_id);
void on_reveal_download(const HubContext& ctx, const std::string& app_id);

// True while an install (or a plug-in download) of `app_id` runs.
bool install_running(const std::string& app_id);
bool download_running(const std::string& app_id);

}  // namespace hub
