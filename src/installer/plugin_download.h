#pragma once
// The plug-in download task. It reports through the context's InstallEvents
// (installer/install_events.h).
#include <optional>
#include <string>

#include "catalog/hub_context.h"
#include "catalog/manifest.h"
#include "runtime/task.h"

namespace hub {

// Download a plug-in into ~/Downloads and show it in Finder.
Task<void> download_app_file(HubContext ctx, std::string app_id);

// Removes the partial plug-in downloads that runs which no longer live left
// in ~/Downloads. Run at start and before each plug-in download; never fails.
Task<void> remove_plugin_download_leftovers(TaskRuntime& rt);

}  // namespace hub
