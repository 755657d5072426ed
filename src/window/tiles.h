#pragma once
// Tile rows: built from the catalog and changed in place by window messages.
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "catalog/manifest.h"
#include "window/tile_model.h"
#include "window/window_message.h"

namespace hub {

class MainWindow;

// The tile title: the name without the leading "Vantrel " when something
// other than white space follows it; otherwise the whole name.
QString tile_title(const std::string& name);

// The record's download for this platform: macOS, else any platform, else "".
std::string tile_download_url(const AppRecord& record);

// The row a record starts with (state Checking, or DownloadOnly for a plug-in).
TileRow make_tile_row(const AppRecord& record);

// Replaces every tile with one row per record, in catalog order. Window thread.
void set_tiles(MainWindow& window, const std::vector<AppRecord>& records);

// URL of an image file for a tile, or empty when the file does not load as
// an image.
QString loadable_icon_url(const std::string& path_or_url);

// What an update check reports for one tile; dropped when the row at the
// position belongs to another application.
struct FeedResultUpdate {
  TileRef tile;
  std::string installed_version;
  std::string latest_version;
  std::string message;
  std::string release_notes_link;
  std::optional<std::string> icon_file;
  TileState state = TileState::Checking;
};

// A plug-in's tile after its check: download URL and icon.
struct DownloadOnlyUpdate {
  TileRef tile;
  std::string download_url;
  std::optional<std::string> icon_file;
};

// Window-message bodies (run on the window thread).
void apply_feed_result(MainWindow& window, const FeedResultUpdate& update);
void apply_download_only_tile(MainWindow& window, const DownloadOnlyUpdate& update);

// Post the messages above from any thread.
void post_feed_result(const WindowHandle& handle, FeedResultUpdate update);
void post_download_only_tile(const WindowHandle& handle, DownloadOnlyUpdate update);

}  // namespace hub
