#pragma once
// The plug-in download task. It reports through the context's InstallEvents
// (installer/install_events.h).
#include <optional>
#include <string>

#include "catalog/hub_context.h"
#include "catalog/manifest.h"
#include "runtime/runtime.h"

namespace hub {

// The plug-in's download: for macOS, else for any platform.
std::optional<std::string> plug_in_url(const AppRecord& record);

// Download a plug-in into ~/Downloads and show it in Finder.
Task<void> download_app_file(HubContext ctx, std::string app_id);

}  // namespace hub
