/*
 * Builds the step that follows each timed catalog run: an announcement check against a given site,
 * by default the build's own.
 */
#include "app/schedules.h"

#include <asio/awaitable.hpp>

#include "announce/announcements.h"
#include "config/build_config.h"

namespace hub {

AfterCatalogRun announcements_after_catalog_run(HttpClientHandle client) {
  return announcements_after_catalog_run_at(std::move(client), announce::site_url());
}

AfterCatalogRun announcements_after_catalog_run_at(HttpClientHandle client, std::string site) {
  // Each call returns a new check for the same client and site.
  return
      [client = std::move(client), site = std::move(site)] { return announce::check_announcements_at(client, site); };
}

}  // namespace hub
