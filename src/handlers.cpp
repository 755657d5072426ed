#include "native_shim.h"
#include "opener.h"
#include "startup.h"

namespace hub {

// In registration order: install_app, launch_app, download_app,
// reveal_download, reload_catalog, check_hub_updates, collect_logs,
// show_release_notes, close_release_notes, open_link.
void register_handlers(AppState& state, const HubContext& ctx) {
  state.set_check_hub_updates_handler([] { sparkle_check_for_updates(); });
  state.set_open_link_handler(on_open_link);
}

}  // namespace hub
