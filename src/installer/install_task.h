#pragma once
// The installer's tasks and the window callbacks that start them. The tasks
// report through the context's InstallEvents (installer/install_events.h).
#include <string>

#include "catalog/hub_context.h"
#include "runtime/runtime.h"

namespace hub {

inline constexpr const char* no_release_info_text = "no release information";

// Install or update one application from its latest release.
Task<void> run_install(HubContext ctx, std::string app_id);
// Download a plug-in into ~/Downloads and show it in Finder.
Task<void> download_app_file(HubContext ctx, std::string app_id);

// Window callbacks.
void on_install_app(const HubContext& ctx, const std::string& app_id);
void on_download_app(const HubContext& ctx, const std::string& app_id);
void on_launch_app(const HubContext& ctx, const std::string& app_id);
void on_reveal_download(const HubContext& ctx, const std::string& app_id);

// True while an install (or a plug-in download) of `app_id` runs.
bool install_running(const std::string& app_id);
bool download_running(const std::string& app_id);

}  // namespace hub
