#pragma once
// The context that window callbacks and tasks copy. Every copy shares the
// runtime, the HTTP client, the catalog, the feed results and the busy flag.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/appcast.h"
#include "catalog/catalog_store.h"
#include "runtime/http_client.h"
#include "catalog/manifest.h"
#include "runtime/runtime.h"
#include "window/window_message.h"

namespace hub {

struct HubContext {
  int runtime_kind = 1;  // 1: multi-threaded runtime
  RuntimeHandle runtime;
  HttpClientHandle client;
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<SharedFeeds> feeds;
  std::thread::id ui_thread;
  std::weak_ptr<MainWindow> window;
  std::shared_ptr<std::atomic<bool>> logs_busy;

  // A new context on the window thread: empty catalog and feed results,
  // a fresh busy flag.
  static HubContext create(RuntimeHandle runtime, HttpClientHandle client, std::weak_ptr<MainWindow> window) {
    HubContext ctx;
    ctx.runtime = std::move(runtime);
    ctx.client = std::move(client);
    ctx.catalog = std::make_shared<SharedCatalog>();
    ctx.feeds = std::make_shared<SharedFeeds>();
    ctx.ui_thread = std::this_thread::get_id();
    ctx.window = std::move(window);
    ctx.logs_busy = std::make_shared<std::atomic<bool>>(false);
    return ctx;
  }

  WindowHandle window_handle() const { return WindowHandle{ui_thread, window}; }

  std::vector<AppRecord> catalog_copy() const { return catalog->copy(); }
  std::optional<FeedEntry> feed_for(const std::string& app_id) const { return feeds->find(app_id); }
};

}  // namespace hub
