#pragma once
// Tile rows: built from the catalog and changed in place by window messages.
// The only place that writes TileRow fields.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/manifest.h"
#include "catalog/tile_ref.h"
#include "updates/catalog_events.h"
#include "window/tile_model.h"

namespace hub {

class MainWindow;

// The tile title: app_title (catalog/builtin_apps.h) of the name.
QString tile_title(const std::string& name);

// A tile's first icon: the application's built-in icon file, written when
// missing, as a URL when it loads as an image; else empty. Any thread.
QString first_tile_icon(const std::string& app_id);

// The row a record starts with (state Checking, or DownloadOnly for a
// plug-in); `with_icon` false leaves its icon to be looked up later.
TileRow make_tile_row(const AppRecord& record, bool with_icon = true);

// One row per record, in catalog order; only the first `with_icons` rows get
// their icon. Any thread: it reads and writes the icon cache, so the window
// thread only takes the finished rows.
std::vector<TileRow> make_tile_rows(const std::vector<AppRecord>& records, std::size_t with_icons = SIZE_MAX);

// The rows of a replaced catalog that bring their icon with them: the first
// screen of a tall window and the screen below it. The others get theirs when
// the view first shows them.
inline constexpr std::size_t tile_icons_with_rows = 32;

// Puts rows from make_tile_rows(records, tile_icons_with_rows) in place of
// every tile. Window thread.
void show_replaced_tiles(MainWindow& window, std::vector<TileRow> rows);

// Replaces every tile with one row per record, in catalog order. Window thread.
void set_tiles(MainWindow& window, const std::vector<AppRecord>& records);

// URL of an image file for a tile, or empty when the file does not load as
// an image.
QString loadable_icon_url(const std::string& path_or_url);

// The tile state that shows what an update check found.
TileState tile_state_of(AppStatus status);

// An update's icon file as a row's icon: its URL when it loads as an image,
// else empty. Any thread: the checks' messages decode it before they are
// posted, so a burst of results costs the window thread no image work.
QString loaded_icon_of(const std::optional<std::string>& icon_file);

// In-place updates, the bodies of window messages (window thread). Each
// changes the row of its tile and is dropped when that row belongs to
// another application or is not there. The update's icon file replaces the
// icon when it loads; `loaded_icon` is loaded_icon_of that file, found
// beforehand.
void apply_feed_result(MainWindow& window, const FeedResultUpdate& update);
void apply_feed_result(MainWindow& window, const FeedResultUpdate& update, const QString& loaded_icon);
void apply_download_only_tile(MainWindow& window, const DownloadOnlyUpdate& update);
void apply_download_only_tile(MainWindow& window, const DownloadOnlyUpdate& update, const QString& loaded_icon);
void apply_transfer_started(MainWindow& window, const TileRef& tile);
void apply_install_done(MainWindow& window, const TileRef& tile, const std::string& version);
void apply_install_failed(MainWindow& window, const TileRef& tile, const std::string& message);
void apply_download_done(MainWindow& window, const TileRef& tile);
void apply_download_failed(MainWindow& window, const TileRef& tile, const std::string& message);

// The progress edits of a row, applied through the progress coalescer
// (window/progress_coalescer.h): an install turns to Installing at 1.
void set_install_progress(TileRow& row, float fraction);
void set_download_progress(TileRow& row, float fraction);

}  // namespace hub
