#pragma once
// What a catalog run tells the outside: that it is refreshing, that it
// replaced the catalog, and what each application's check found. The window
// implements it by posting window messages (window/window_events.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/manifest.h"
#include "catalog/tile_ref.h"
#include "runtime/one_shot.h"

namespace hub {

// What the update check found out about one application.
enum class AppStatus {
  Available,        // a release is published; not installed
  Installed,        // installed, up to date or with nothing to compare against
  UpdateAvailable,  // installed, and the published release is newer
  Unavailable,      // nothing to install here; the message says why
};

// One application's check.
struct FeedResultUpdate {
  TileRef tile;
  std::string installed_version;  // empty: not installed
  std::string latest_version;     // empty: no release known
  std::string message;
  std::string release_notes_link;
  std::optional<std::string> icon_file;
  AppStatus status = AppStatus::Unavailable;
};

// A plug-in's check: its download and icon.
struct DownloadOnlyUpdate {
  TileRef tile;
  std::string download_url;
  std::optional<std::string> icon_file;
};

// Called from any thread; no call waits.
class CatalogEvents {
 public:
  virtual ~CatalogEvents() = default;
  // True when a run starts, false when it has ended.
  virtual void on_refreshing(bool refreshing) = 0;
  // The stored catalog is now `records`, lent for the call only (whatever is
  // kept of them is taken here: the catalog holds the one copy). The run
  // waits until `shown` is completed (or dropped), so no check reports
  // before the tiles match.
  virtual void on_catalog_replaced(const std::vector<AppRecord>& records, std::shared_ptr<OneShot::Sender> shown) = 0;
  virtual void on_app_checked(FeedResultUpdate update) = 0;
  virtual void on_download_only(DownloadOnlyUpdate update) = 0;
  // Completes (or drops) `taken` once every event told before it has been
  // taken in, so that a large catalog's checks wait for the outside rather
  // than pile their reports up. At once where events are taken in as told.
  virtual void on_taken_in(std::shared_ptr<OneShot::Sender> taken) { taken->complete(); }
};

}  // namespace hub
