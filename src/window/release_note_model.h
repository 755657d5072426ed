#pragma once
// Lines of the release-notes overlay.
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <vector>

#include "updates/note_lines.h"

namespace hub {

// A line's kind as QML names it (`NoteLineKind.Bullet`); the numbers are the
// ones the model's kind role carries, those of the release-notes converter.
namespace note_line_kind {
Q_NAMESPACE
QML_NAMED_ELEMENT(NoteLineKind)

enum class NoteLineKind : int {
  Heading = static_cast<int>(hub::NoteLineKind::Heading),
  Paragraph = static_cast<int>(hub::NoteLineKind::Paragraph),
  Bullet = static_cast<int>(hub::NoteLineKind::Bullet),
};
Q_ENUM_NS(NoteLineKind)

}  // namespace note_line_kind

// One row as the window sees it; kind is a NoteLineKind.
struct ReleaseNoteLine {
  QString text;
  int kind = 1;
  bool operator==(const ReleaseNoteLine&) const = default;
};

// Holds the lines as the converter made them (UTF-8) and makes a row's text
// only when a view asks for it: a page of tens of thousands of lines costs
// the window thread a move, not one conversion per line.
class ReleaseNoteListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("owned by AppState")
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role { TextRole = Qt::UserRole + 1, KindRole };
  explicit ReleaseNoteListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(lines_.size()); }
  // Every row, converted (for checks; views go through data()).
  std::vector<ReleaseNoteLine> lines() const;
  void set_lines(std::vector<NoteLine> lines);

 signals:
  void count_changed();

 private:
  std::vector<NoteLine> lines_;
};

}  // namespace hub
