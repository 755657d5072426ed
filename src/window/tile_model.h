#pragma once
// The window's tile list: one row per catalog application, replaced in place.
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <functional>
#include <vector>

#include "catalog/tile_ref.h"

namespace hub {

// A tile's state. The numbers are the ones the model's state role carries;
// QML names them as `TileState.Downloading`.
namespace tile_state {
Q_NAMESPACE
QML_NAMED_ELEMENT(TileState)

enum class TileState : int {
  Checking = 0,
  Available = 1,
  Installed = 2,
  UpdateAvailable = 3,
  Downloading = 4,
  Installing = 5,
  Unavailable = 6,
  Failed = 7,
  DownloadOnly = 8,
  Downloaded = 9,
};
Q_ENUM_NS(TileState)

}  // namespace tile_state
using tile_state::TileState;

struct TileRow {
  QString icon;  // URL of the icon image ("file:..." or "qrc:..."); empty: no image
  QString description;
  QString download_url;
  QString message;
  QString app_id;
  QString installed_version;
  QString latest_version;
  QString title;
  QString release_notes_link;
  QString homepage;
  float progress = 0;
  int state = 0;

  bool operator==(const TileRow&) const = default;
};

inline TileRow copy_tile_row(const TileRow& row) { return row; }

// The icon a row starts with, from its application id (window/tiles.h).
using TileIconLookup = QString (*)(const QString& app_id);

class TileListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by AppState")
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role {
    IconRole = Qt::UserRole + 1,
    DescriptionRole,
    DownloadUrlRole,
    MessageRole,
    AppIdRole,
    InstalledVersionRole,
    LatestVersionRole,
    TitleRole,
    ReleaseNotesLinkRole,
    HomepageRole,
    ProgressRole,
    StateRole,
  };

  explicit TileListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // The row, its icon looked up first when it still has to be.
  const TileRow* row(int position) const;

  // Replaces every row (the view recreates every tile).
  void set_rows(std::vector<TileRow> rows);
  // The same, for rows of which those from `icons_from` on still lack their
  // first icon: `lookup` gives it when the row is first read (the view reads
  // only the rows it shows), so a long catalog costs what is on screen.
  void set_rows(std::vector<TileRow> rows, std::size_t icons_from, TileIconLookup lookup);

  // In-place update of one row: `change` edits a copy of the row at
  // `tile.position`, which is put back and announced only when it differs.
  // The update is dropped when the position is out of range or the row there
  // belongs to another application (the catalog was replaced meanwhile).
  bool update_row(const TileRef& tile, const std::function<void(TileRow&)>& change);

 signals:
  void count_changed();

 private:
  const TileRow& read(std::size_t position) const;

  // Reading a row may fill in its icon, hence mutable.
  mutable std::vector<TileRow> rows_;
  mutable std::vector<bool> icon_due_;  // per row: its first icon is still to be looked up
  TileIconLookup lookup_ = nullptr;
};

}  // namespace hub
