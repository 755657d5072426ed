#pragma once
// Catalog loading, the per-application update check and the 600 s refresh.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "catalog/hub_context.h"
#include "runtime/task.h"

namespace hub {

// Decides one tile's state from its installed version and update feed, stores
// the latest release in the feed results and posts the tile's new state.
Task<void> check_app_feed(HubContext ctx, AppRecord record, std::size_t position);

// Fetches the manifest from the build's catalog endpoint (built-in copy on
// any failure), replaces catalog and tiles when the ids changed, then checks
// every application and waits for all the checks.
Task<void> load_catalog(HubContext ctx);
// The same against another endpoint (tests and the demo server use it).
Task<void> load_catalog_from(HubContext ctx, std::string endpoint);

// Starts load_catalog detached on the task runtime.
void spawn_load_catalog(HubContext ctx);

// Handler of `reload_catalog`.
void on_reload_catalog(const HubContext& ctx);

// What runs after a catalog run and is awaited with it. Start-up decides
// what that is, so the catalog knows no other room.
using AfterCatalogRun = std::function<Task<void>()>;

// A full catalog run against `endpoint`, then `after`.
Task<void> load_catalog_then(HubContext ctx, std::string endpoint, AfterCatalogRun after);

// Every 600 s (first tick skipped, missed ticks fire at once): a full catalog
// run, then `after_run`; each is awaited before the next tick.
Task<void> refresh_loop(HubContext ctx, AfterCatalogRun after_run);
// The loop with its period and catalog endpoint given (for tests).
Task<void> refresh_loop_with(HubContext ctx, AfterCatalogRun after_run, std::chrono::steady_clock::duration period,
                             std::string endpoint);

inline constexpr std::chrono::seconds refresh_period{600};

// How many applications' checks of one catalog run run at once.
inline constexpr std::size_t max_running_checks = 64;

}  // namespace hub
