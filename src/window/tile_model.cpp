#include "window/tile_model.h"

namespace hub {

TileListModel::TileListModel(QObject* parent) : QAbstractListModel(parent) {}

int TileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const TileRow& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case IconRole: return r.icon;
    case DescriptionRole: return r.description;
    case DownloadUrlRole: return r.download_url;
    case MessageRole: return r.message;
    case AppIdRole: return r.app_id;
    case InstalledVersionRole: return r.installed_version;
    case LatestVersionRole: return r.latest_version;
    case TitleRole: return r.title;
    case ReleaseNotesLinkRole: return r.release_notes_link;
    case HomepageRole: return r.homepage;
    case ProgressRole: return r.progress;
    case StateRole: return r.state;
    default: return {};
  }
}

QHash<int, QByteArray> TileListModel::roleNames() const {
  return {
      {IconRole, "icon"},
      {DescriptionRole, "description"},
      {DownloadUrlRole, "download_url"},
      {MessageRole, "message"},
      {AppIdRole, "app_id"},
      {InstalledVersionRole, "installed_version"},
      {LatestVersionRole, "latest_version"},
      {TitleRole, "title"},
      {ReleaseNotesLinkRole, "release_notes_link"},
      {HomepageRole, "homepage"},
      {ProgressRole, "progress"},
      {StateRole, "state"},
  };
}

const TileRow* TileListModel::row(int position) const {
  if (position < 0 || position >= count()) return nullptr;
  return &rows_[static_cast<size_t>(position)];
}

void TileListModel::set_rows(std::vector<TileRow> rows) {
  const int before = count();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (count() != before) emit count_changed();
}

bool TileListModel::update_row(const TileRef& tile, const std::function<void(TileRow&)>& change) {
  const int position = tile.position;
  if (position < 0 || position >= count()) return false;
  TileRow& current = rows_[static_cast<size_t>(position)];
  if (current.app_id.toUtf8() != QByteArray(tile.app_id.data(), static_cast<qsizetype>(tile.app_id.size())))
    return false;
  TileRow updated = copy_tile_row(current);
  change(updated);
  if (updated == current) return true;
  current = std::move(updated);
  const QModelIndex idx = index(position);
  emit dataChanged(idx, idx);
  return true;
}

}  // namespace hub
