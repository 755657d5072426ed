#pragma once
// Lookups in the shared catalog.
#include <optional>
#include <string>
#include <utility>

#include "catalog/hub_context.h"

namespace hub {

// A copy of the first record whose id equals `app_id` byte for byte.
std::optional<AppRecord> find_app(const HubContext& ctx, const std::string& app_id);

// (found, position of the first record with that id); not found: (false, count).
std::pair<bool, size_t> app_index(const HubContext& ctx, const std::string& app_id);

}  // namespace hub
