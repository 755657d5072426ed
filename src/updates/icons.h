#pragma once
// Fetching a tile's icon into the icon cache (updates/icon_cache.h).
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "catalog/manifest.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

// Inline data first, then the icon URL, then the built-in icon. No log
// lines: a failure (with the last way's reason) means the tile keeps its icon.
Task<Result<std::filesystem::path>> fetch_icon(RuntimeHandle runtime, HttpClientHandle client, AppRecord record);

}  // namespace hub
