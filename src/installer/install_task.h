#pragma once
// The install (and update) task. It reports through the context's
// InstallEvents (installer/install_events.h).
#include <string>

#include "catalog/hub_context.h"
#include "runtime/runtime.h"

namespace hub {

inline constexpr const char* no_release_info_text = "no release information";

// Install or update one application from its latest release.
Task<void> run_install(HubContext ctx, std::string app_id);

}  // namespace hub
