#pragma once
// Lookups in the shared catalog.
#include <optional>
#include <string>
#include <utility>

#include "catalog/manifest.h"

namespace hub {

struct HubContext;

// A copy of the first record whose id equals `app_id` byte for byte.
std::optional<AppRecord> find_app(const HubContext& ctx, const std::string& app_id);

// (found, position of the first record with that id); not found: (false, count).
std::pair<bool, size_t> app_index(const HubContext& ctx, const std::string& app_id);

// The position and a copy of the first record with that id, both read under
// one lock (a catalog replaced in between cannot pair one's position with
// another's record).
struct FoundApp {
  size_t position;
  AppRecord record;
};
std::optional<FoundApp> find_app_at(const HubContext& ctx, const std::string& app_id);

}  // namespace hub
