#pragma once
// The catalog and the feed results shared by every task: each behind a mutex
// that is held only to copy or replace data.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/appcast.h"
#include "catalog/manifest.h"

namespace hub {

struct SharedCatalog {
  std::mutex mutex;
  std::vector<AppRecord> records;

  std::vector<AppRecord> copy() {
    std::lock_guard lock(mutex);
    return records;
  }
};

struct SharedFeeds {
  std::mutex mutex;
  std::map<std::string, FeedEntry> entries;

  std::optional<FeedEntry> find(const std::string& app_id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(app_id);
    if (it == entries.end()) return std::nullopt;
    return copy_feed_entry(it->second);
  }

  std::map<std::string, FeedEntry> copy() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

}  // namespace hub
