#pragma once
// The catalog and the feed results shared by every task: each behind a mutex
// that is held only to copy or replace data.
#include <cstddef>
#include <cstdint>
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
  // Counts the catalog runs' replacements, so that a run can tell whether
  // the catalog it checks is still the stored one.
  std::uint64_t generation = 0;

  std::vector<AppRecord> copy() {
    std::lock_guard lock(mutex);
    return records;
  }

  // Puts `fresh` in place of the records; gives the new generation. The old
  // records are freed after the lock is let go (declared before it).
  std::uint64_t replace(std::vector<AppRecord> fresh) {
    std::vector<AppRecord> old;
    std::lock_guard lock(mutex);
    old.swap(records);
    records = std::move(fresh);
    return ++generation;
  }

  // A copy of the record at `position` while the catalog is still of
  // `of_generation`; none past its end or once it was replaced.
  std::optional<AppRecord> record_at(std::size_t position, std::uint64_t of_generation) {
    std::lock_guard lock(mutex);
    if (generation != of_generation || position >= records.size()) return std::nullopt;
    return copy_app_record(records[position]);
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
