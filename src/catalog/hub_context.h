#pragma once
// The context that window callbacks and tasks copy. Every copy shares the
// runtime, the HTTP client, the catalog, the feed results, the busy flag and
// the receivers of what the tasks report.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "catalog/appcast.h"
#include "catalog/catalog_store.h"
#include "catalog/manifest.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

// Where the tasks report: one receiver per room, of an interface that room
// declares (updates/catalog_events.h, installer/install_events.h, ...). The
// context carries them without knowing their types. The window implements
// all of them by posting window messages (window/window_events.h), so only
// it knows the window.
class HubEvents {
 public:
  // Sets the receiver of `Events`, replacing an earlier one.
  template <class Events>
  HubEvents& set(std::shared_ptr<Events> receiver) {
    for (auto& [type, held] : receivers_)
      if (type == typeid(Events)) {
        held = std::move(receiver);
        return *this;
      }
    receivers_.emplace_back(typeid(Events), std::move(receiver));
    return *this;
  }

  // The receiver of `Events`; null when none was set.
  template <class Events>
  std::shared_ptr<Events> get() const {
    for (const auto& [type, held] : receivers_)
      if (type == typeid(Events)) return std::static_pointer_cast<Events>(held);
    return nullptr;
  }

 private:
  // A handful of rooms: a list is quicker to copy and search than a map.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> receivers_;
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
