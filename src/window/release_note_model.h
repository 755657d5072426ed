#pragma once
// Lines of the release-notes overlay.
#include <QAbstractListModel>
#include <QString>

#include <vector>

namespace hub {

// kind: 0 heading, 1 paragraph, 2 bullet.
struct ReleaseNoteLine {
  QString text;
  int kind = 1;
  bool operator==(const ReleaseNoteLine&) const = default;
};

class ReleaseNoteListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role { TextRole = Qt::UserRole + 1, KindRole };
  explicit ReleaseNoteListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(lines_.size()); }
  const std::vector<ReleaseNoteLine>& lines() const { return lines_; }
  void set_lines(std::vector<ReleaseNoteLine> lines);

 signals:
  void count_changed();

 private:
  std::vector<ReleaseNoteLine> lines_;
};

}  // namespace hub
