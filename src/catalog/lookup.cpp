/*
 * Each lookup scans the shared catalog's records in order while holding the catalog's mutex, so
 * the first record with a matching id wins and a catalog being replaced is never read halfway;
 * records come back as copies that outlive the lock.
 */
#include "catalog/lookup.h"

#include <cstddef>
#include <mutex>

#include "catalog/hub_context.h"

namespace hub {

std::optional<AppRecord> find_app(const HubContext& ctx, const std::string& app_id) {
  std::lock_guard lock(ctx.catalog->mutex);
  for (const auto& r : ctx.catalog->records)
    if (r.id == app_id) return copy_app_record(r);
  return std::nullopt;
}

std::optional<FoundApp> find_app_at(const HubContext& ctx, const std::string& app_id) {
  std::lock_guard lock(ctx.catalog->mutex);
  const auto& records = ctx.catalog->records;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].id == app_id) return FoundApp{i, copy_app_record(records[i])};
  return std::nullopt;
}

std::pair<bool, size_t> app_index(const HubContext& ctx, const std::string& app_id) {
  std::lock_guard lock(ctx.catalog->mutex);
  const auto& records = ctx.catalog->records;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].id == app_id) return {true, i};
  // Not found gives the record count, one past the last position.
  return {false, records.size()};
}

}  // namespace hub
