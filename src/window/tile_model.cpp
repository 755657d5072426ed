/*
 * Holds the tile rows for QML and updates them in place. set_rows replaces every row under a model
 * reset, and update_row edits one row and announces only that index. A row's first icon can be
 * deferred: read looks it up the first time the icon is read through data or row.
 */
#include "window/tile_model.h"

#include <algorithm>

namespace hub {

TileListModel::TileListModel(QObject* parent) : QAbstractListModel(parent) {}

int TileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  // Only the icon role goes through read, so asking for a title never triggers an icon lookup.
  const TileRow& r =
      role == IconRole ? read(static_cast<size_t>(index.row())) : rows_[static_cast<size_t>(index.row())];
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
  return &read(static_cast<size_t>(position));
}

const TileRow& TileListModel::read(std::size_t position) const {
  TileRow& r = rows_[position];
  // Rows beyond icon_due_ are never due, and it is empty when nothing was deferred. The flag is
  // cleared before the lookup, so each row is looked up at most once per set_rows.
  if (position < icon_due_.size() && icon_due_[position]) {
    icon_due_[position] = false;
    r.icon = lookup_(r.app_id);
  }
  return r;
}

void TileListModel::set_rows(std::vector<TileRow> rows) { set_rows(std::move(rows), 0, nullptr); }

void TileListModel::set_rows(std::vector<TileRow> rows, std::size_t icons_from, TileIconLookup lookup) {
  const int before = count();
  beginResetModel();
  rows_ = std::move(rows);
  icon_due_.clear();
  lookup_ = lookup;
  // Due flags exist only when there is a lookup and at least one row to defer. For example, 100
  // rows with icons_from 20 mark rows 20 to 99 due, while icons_from 100 or more marks none.
  if (lookup && icons_from < rows_.size()) {
    icon_due_.assign(rows_.size(), false);
    std::fill(icon_due_.begin() + static_cast<std::ptrdiff_t>(icons_from), icon_due_.end(), true);
  }
  endResetModel();
  if (count() != before) emit count_changed();
}

bool TileListModel::update_row(const TileRef& tile, const std::function<void(TileRow&)>& change) {
  const int position = tile.position;
  if (position < 0 || position >= count()) return false;
  TileRow& current = rows_[static_cast<size_t>(position)];
  // The row's id is compared as UTF-8 bytes with the reference's id; a mismatch means the position
  // now holds another application.
  if (current.app_id.toUtf8() != QByteArray(tile.app_id.data(), static_cast<qsizetype>(tile.app_id.size())))
    return false;
  TileRow updated = copy_tile_row(current);
  change(updated);
  // An update that brings an icon replaces the one still to be looked up;
  // any other keeps it due, as it would have kept the first icon.
  if (updated.icon != current.icon && static_cast<size_t>(position) < icon_due_.size())
    icon_due_[static_cast<size_t>(position)] = false;
  // No dataChanged is emitted when the change left the row as it was, as with repeated progress at
  // the same fraction.
  if (updated == current) return true;
  current = std::move(updated);
  const QModelIndex idx = index(position);
  emit dataChanged(idx, idx);
  return true;
}

}  // namespace hub
