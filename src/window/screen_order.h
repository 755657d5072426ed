#pragma once
// Keeps the items of a view in the order the screen shows them, which is the
// order assistive technology reads them in.
#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>

namespace hub {

// A view builds its delegates as they come into sight, so their order among
// the children of its content follows the scrolling, not the rows: a screen
// reader would read the rows out of order. This keeps the children of
// `container` sorted by their place, top to bottom (then left to right).
// Their painting order follows too; the children do not overlap.
class ScreenOrder : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* container READ container WRITE set_container NOTIFY container_changed)

 public:
  using QObject::QObject;

  QQuickItem* container() const { return container_; }
  void set_container(QQuickItem* container);

 signals:
  void container_changed();

 private:
  // Follows every child's place, then puts the children in order.
  void follow_children();
  void sort();

  QPointer<QQuickItem> container_;
  QMetaObject::Connection children_changed_;
};

}  // namespace hub
