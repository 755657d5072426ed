#pragma once
// The window callbacks of the tiles' controls: install, download, launch and
// reveal. Each returns at once; the work runs in a task or on a short thread.
#include <string>

#include "catalog/hub_context.h"

namespace hub {

void on_install_app(const HubContext& ctx, const std::string& app_id);
void on_download_app(const HubContext& ctx, const std::string& app_id);
void on_launch_app(const HubContext& ctx, const std::string& app_id);
void on_reveal_download(const HubContext& ctx, const std::string& app_id);

}  // namespace hub
