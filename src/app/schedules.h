#pragma once
// What start-up runs after which task: the rooms' tasks know nothing of each
// other, and their order is decided here.
#include <string>

#include "runtime/http_client.h"
#include "updates/catalog_loader.h"

namespace hub {

// After each timed catalog run: the announcement check on the build's web site.
AfterCatalogRun announcements_after_catalog_run(HttpClientHandle client);
// The same against another site (tests).
AfterCatalogRun announcements_after_catalog_run_at(HttpClientHandle client, std::string site);

}  // namespace hub
