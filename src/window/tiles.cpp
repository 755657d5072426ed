/*
 * Builds tile rows from catalog records and applies each later event (feed result, download,
 * install, progress) to a single row through update_row. An icon is kept only when the file behind
 * it decodes as an image. Rows get their first icon either when they are built or, in
 * show_replaced_tiles, when they are first read. Both ways of replacing the rows call
 * finish_background_building before the model reset.
 */
#include "window/tiles.h"

#include <QFile>
#include <QImageReader>
#include <QUrl>

#include "catalog/builtin_apps.h"
#include "updates/builtin_icons.h"
#include "window/main_window.h"

namespace hub {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The format that the file's first bytes announce, for the icon formats
// (WebP's reader is a plug-in of Qt's image formats); empty for anything else.
QByteArray announced_format(const QString& local_path) {
  QFile file(local_path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Twelve bytes cover every signature tested below; a shorter file simply matches fewer of them.
  const QByteArray head = file.read(12);
  if (head.startsWith("\x89PNG\r\n\x1a\n")) return "png";
  if (head.startsWith("\xff\xd8\xff")) return "jpeg";
  if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return "gif";
  if (head.startsWith("BM")) return "bmp";
  // The WebP test needs all 12 bytes: four at the front and four from offset 8.
  if (head.size() == 12 && head.startsWith("RIFF") && head.mid(8) == "WEBP") return "webp";
  return {};
}

// read decodes the whole image, so a file with a valid header but broken data fails here.
bool decodes(QImageReader& reader) { return reader.canRead() && !reader.read().isNull(); }

// A file loads when its image can be decoded, whatever its name says. Its
// magic bytes name the reader when they can: asking every image plug-in
// whether it reads the file loads each of them (SVG, JPEG and the rest), so
// that is left for the files the named reader cannot decode.
bool loads_as_image(const QString& local_path) {
  if (local_path.isEmpty()) return false;
  if (const QByteArray format = announced_format(local_path); !format.isEmpty()) {
    QImageReader named(local_path, format);
    // With auto-detection off, the named reader does not ask the other plug-ins.
    named.setAutoDetectImageFormat(false);
    if (decodes(named)) return true;
  }
  // This fallback handles files with no known signature and files whose named reader failed; here
  // every plug-in may be asked.
  QImageReader reader(local_path);
  reader.setDecideFormatFromContent(true);
  return decodes(reader);
}

}  // namespace

QString tile_title(const std::string& name) { return q(app_title(name)); }

QString loadable_icon_url(const std::string& path_or_url) {
  if (path_or_url.empty()) return {};
  const QString s = q(path_or_url);
  QString local;
  QString url;
  if (s.startsWith(QLatin1String("qrc:"))) {
    // A qrc URL is checked through its resource path, while the row keeps the URL:
    // qrc:/icons/a.png is read from :/icons/a.png.
    local = QLatin1Char(':') + QUrl(s).path();
    url = s;
  } else if (s.startsWith(QLatin1String("file:"))) {
    local = QUrl(s).toLocalFile();
    url = s;
  } else {
    local = s;
    url = QUrl::fromLocalFile(s).toString();
  }
  // An empty or undecodable source gives an empty URL, which a row takes as no image.
  return loads_as_image(local) ? url : QString();
}

QString first_tile_icon(const std::string& app_id) { return loadable_icon_url(builtin_icon_url(app_id)); }

TileRow make_tile_row(const AppRecord& r, bool with_icon) {
  TileRow row;
  if (with_icon) row.icon = first_tile_icon(r.id);
  row.description = q(r.description.value_or(""));
  row.download_url = q(download_of(r).value_or(""));
  row.app_id = q(r.id);
  row.title = tile_title(r.name);
  row.homepage = q(r.homepage.value_or(""));
  row.progress = 0;
  // A plug-in starts as one when it has something to download; the update
  // check settles the rest.
  row.state =
      static_cast<int>(is_plug_in(r) && !row.download_url.isEmpty() ? TileState::DownloadOnly : TileState::Checking);
  return row;
}

std::vector<TileRow> make_tile_rows(const std::vector<AppRecord>& records, std::size_t with_icons) {
  std::vector<TileRow> rows;
  rows.reserve(records.size());
  // rows.size() is the index of the row being made, so with_icons 3 gives icons to rows 0, 1 and 2
  // only.
  for (const auto& r : records) rows.push_back(make_tile_row(r, rows.size() < with_icons));
  return rows;
}

void show_replaced_tiles(MainWindow& window, std::vector<TileRow> rows) {
  window.finish_background_building();
  // Rows from tile_icons_with_rows on get their icon through the lambda when first read. The
  // lambda captures nothing, so it converts to the function pointer TileIconLookup.
  window.state().tiles()->set_rows(std::move(rows), tile_icons_with_rows,
                                   [](const QString& app_id) { return first_tile_icon(app_id.toStdString()); });
}

void set_tiles(MainWindow& window, const std::vector<AppRecord>& records) {
  window.finish_background_building();
  // The one-argument set_rows defers no icon, so rows keep whatever make_tile_rows gave them.
  window.state().tiles()->set_rows(make_tile_rows(records));
}

TileState tile_state_of(AppStatus status) {
  switch (status) {
    case AppStatus::Available: return TileState::Available;
    case AppStatus::Installed: return TileState::Installed;
    case AppStatus::UpdateAvailable: return TileState::UpdateAvailable;
    // Unavailable, and any value outside the enum, reaches the return below.
    case AppStatus::Unavailable: break;
  }
  return TileState::Unavailable;
}

QString loaded_icon_of(const std::optional<std::string>& icon_file) {
  return icon_file ? loadable_icon_url(*icon_file) : QString();
}

void apply_feed_result(MainWindow& window, const FeedResultUpdate& u) {
  apply_feed_result(window, u, loaded_icon_of(u.icon_file));
}

void apply_feed_result(MainWindow& window, const FeedResultUpdate& u, const QString& loaded_icon) {
  window.state().tiles()->update_row(u.tile, [&u, &loaded_icon](TileRow& row) {
    row.installed_version = q(u.installed_version);
    row.latest_version = q(u.latest_version);
    row.message = q(u.message);
    row.release_notes_link = q(u.release_notes_link);
    row.progress = 0;
    row.state = static_cast<int>(tile_state_of(u.status));
    // An icon that failed to load keeps the row's current one. A new icon also cancels a pending
    // first-icon lookup inside update_row.
    if (!loaded_icon.isEmpty()) row.icon = loaded_icon;
  });
}

// A row at rest in `state`: no message, no progress.
void settle(TileRow& row, TileState state) {
  row.message.clear();
  row.progress = 0;
  row.state = static_cast<int>(state);
}

void apply_download_only_tile(MainWindow& window, const DownloadOnlyUpdate& u) {
  apply_download_only_tile(window, u, loaded_icon_of(u.icon_file));
}

void apply_download_only_tile(MainWindow& window, const DownloadOnlyUpdate& u, const QString& loaded_icon) {
  window.state().tiles()->update_row(u.tile, [&u, &loaded_icon](TileRow& row) {
    // The URL is set before settling, so the row ends as DownloadOnly with no message and no
    // progress.
    row.download_url = q(u.download_url);
    settle(row, TileState::DownloadOnly);
    if (!loaded_icon.isEmpty()) row.icon = loaded_icon;
  });
}

void apply_transfer_started(MainWindow& window, const TileRef& tile) {
  window.state().tiles()->update_row(tile, [](TileRow& row) { settle(row, TileState::Downloading); });
}

void apply_install_done(MainWindow& window, const TileRef& tile, const std::string& version) {
  window.state().tiles()->update_row(tile, [&version](TileRow& row) {
    row.installed_version = q(version);
    settle(row, TileState::Installed);
  });
}

void apply_install_failed(MainWindow& window, const TileRef& tile, const std::string& message) {
  window.state().tiles()->update_row(tile, [&message](TileRow& row) {
    // Unlike apply_download_failed, this keeps the row's last progress value.
    row.message = q(message);
    row.state = static_cast<int>(TileState::Failed);
  });
}

void apply_download_done(MainWindow& window, const TileRef& tile) {
  window.state().tiles()->update_row(tile, [](TileRow& row) { settle(row, TileState::Downloaded); });
}

void apply_download_failed(MainWindow& window, const TileRef& tile, const std::string& message) {
  window.state().tiles()->update_row(tile, [&message](TileRow& row) {
    row.message = q(message);
    row.progress = 0;
    // A failed download returns the row to DownloadOnly, the state make_tile_row gives such a row,
    // and keeps the message.
    row.state = static_cast<int>(TileState::DownloadOnly);
  });
}

void set_install_progress(TileRow& row, float fraction) {
  row.progress = fraction;
  // A fraction of 1.0 or more switches the row to Installing; for example, 0.5 gives Downloading
  // and 1.0 gives Installing.
  row.state = static_cast<int>(fraction >= 1.0f ? TileState::Installing : TileState::Downloading);
}

void set_download_progress(TileRow& row, float fraction) {
  row.progress = fraction;
  // Download-only rows stay Downloading even at 1.0.
  row.state = static_cast<int>(TileState::Downloading);
}

}  // namespace hub
