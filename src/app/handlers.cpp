/*
 * Connects each of the window's callbacks to its handler. Most lambdas hold their own copy of the
 * context, so a handler never depends on the caller's `ctx` still existing. The collect-logs and
 * close-release-notes handlers keep only the pieces they use, taken once at registration. The
 * hub-update check and link opening use no context at all.
 */
#include "app/handlers.h"

#include "catalog/hub_context.h"
#include "installer/callbacks.h"
#include "native/native_shim.h"
#include "platform/opener.h"
#include "support_logs/collect_logs.h"
#include "updates/catalog_loader.h"
#include "updates/release_note_events.h"
#include "updates/release_notes.h"
#include "window/app_state.h"

namespace hub {
namespace {
// What a collection needs of the context.
SupportLogsContext support_logs_context(const HubContext& ctx) {
  // Built once, when the handlers are registered, so the collect_logs handler holds just these
  // fields and not a whole context.
  return SupportLogsContext{ctx.runtime, ctx.catalog, ctx.feeds, ctx.logs_busy, ctx.events.get<SupportLogEvents>()};
}
}  // namespace

// In registration order: install_app, launch_app, download_app,
// reveal_download, reload_catalog, check_hub_updates, collect_logs,
// show_release_notes, close_release_notes, open_link.
void register_handlers(AppState& state, const HubContext& ctx) {
  state.set_install_app_handler([ctx](const std::string& id) { on_install_app(ctx, id); });
  state.set_launch_app_handler([ctx](const std::string& id) { on_launch_app(ctx, id); });
  state.set_download_app_handler([ctx](const std::string& id) { on_download_app(ctx, id); });
  state.set_reveal_download_handler([ctx](const std::string& id) { on_reveal_download(ctx, id); });
  state.set_reload_catalog_handler([ctx] { on_reload_catalog(ctx); });
  state.set_check_hub_updates_handler([] { sparkle_check_for_updates(); });
  state.set_collect_logs_handler([logs = support_logs_context(ctx)] { on_collect_logs(logs); });
  state.set_show_release_notes_handler([ctx](const std::string& id) { on_show_release_notes(ctx, id); });
  // The release-notes events are looked up once here, not on every close.
  state.set_close_release_notes_handler(
      [events = ctx.events.get<ReleaseNotesEvents>()] { on_close_release_notes(*events); });
  // A plain function passed as it stands, since it takes no context.
  state.set_open_link_handler(on_open_link);
}

}  // namespace hub
