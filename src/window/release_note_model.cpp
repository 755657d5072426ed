/*
 * Serves release-note lines to QML as a flat list whose text and kind roles are made per request
 * from the stored UTF-8 lines; set_lines swaps in a whole new list under a model reset.
 */
#include "window/release_note_model.h"

namespace hub {

ReleaseNoteListModel::ReleaseNoteListModel(QObject* parent) : QAbstractListModel(parent) {}

// A valid parent asks for the children of a row, which a flat list never has.
int ReleaseNoteListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ReleaseNoteListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& l = lines_[static_cast<size_t>(index.row())];
  if (role == TextRole) return QString::fromStdString(l.text);
  if (role == KindRole) return static_cast<int>(l.kind);
  return {};
}

QHash<int, QByteArray> ReleaseNoteListModel::roleNames() const { return {{TextRole, "text"}, {KindRole, "kind"}}; }

std::vector<ReleaseNoteLine> ReleaseNoteListModel::lines() const {
  std::vector<ReleaseNoteLine> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(ReleaseNoteLine{QString::fromStdString(l.text), l.kind});
  return out;
}

void ReleaseNoteListModel::set_lines(std::vector<NoteLine> lines) {
  const int before = count();
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
  // Emitted only when the size changes: replacing 3 lines with 3 others resets the rows but leaves
  // count as it was.
  if (count() != before) emit count_changed();
}

}  // namespace hub
