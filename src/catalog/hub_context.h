#pragma once
// The context that window callbacks and tasks copy. Every copy shares the
// runtime, the HTTP client, the catalog, the feed results, the busy flag and
// the receivers of what the tasks report.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/appcast.h"
#include "catalog/catalog_store.h"
#include "catalog/manifest.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

// Each is declared by the room that reports through it
// (updates/catalog_events.h, updates/release_note_events.h,
// installer/install_events.h, support_logs/collect_logs.h); the context only
// carries them.
class CatalogEvents;
class ReleaseNotesEvents;
class InstallEvents;
struct SupportLogEvents;

// Where the tasks report. The window implements all of them by posting
// window messages (window/window_events.h), so only it knows the window.
struct HubEvents {
  std::shared_ptr<CatalogEvents> catalog;
  std::shared_ptr<ReleaseNotesEvents> release_notes;
  std::shared_ptr<InstallEvents> install;
  std::shared_ptr<SupportLogEvents> support_logs;
};

struct HubContext {
  RuntimeHandle runtime;
  HttpClientHandle client;
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<SharedFeeds> feeds;
  std::shared_ptr<std::atomic<bool>> logs_busy;
  HubEvents events;

  // A new context: empty catalog and feed results, a fresh busy flag.
  static HubContext create(RuntimeHandle runtime, HttpClientHandle client, HubEvents events) {
    HubContext ctx;
    ctx.runtime = std::move(runtime);
    ctx.client = std::move(client);
    ctx.catalog = std::make_shared<SharedCatalog>();
    ctx.feeds = std::make_shared<SharedFeeds>();
    ctx.logs_busy = std::make_shared<std::atomic<bool>>(false);
    ctx.events = std::move(events);
    return ctx;
  }

  std::vector<AppRecord> catalog_copy() const { return catalog->copy(); }
  std::optional<FeedEntry> feed_for(const std::string& app_id) const { return feeds->find(app_id); }
};

}  // namespace hub
