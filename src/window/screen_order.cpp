/*
 * Keeps a container's children stacked in reading order. set_container watches the container's
 * child list, follow_children watches each child's position, and every change ends in sort, which
 * restacks only when the order is off.
 */
#include "window/screen_order.h"

#include <algorithm>

namespace hub {

namespace {

bool before(const QQuickItem* a, const QQuickItem* b) {
  // Top first, then left first at the same y: an item at y 0, x 40 comes after one at y 0, x 10,
  // and equal places keep their order in the stable sort.
  return a->y() < b->y() || (a->y() == b->y() && a->x() < b->x());
}

}  // namespace

void ScreenOrder::set_container(QQuickItem* container) {
  // Setting the same container again reconnects nothing and emits no signal.
  if (container == container_) return;
  if (container_) {
    disconnect(children_changed_);
    for (QQuickItem* child : container_->childItems()) disconnect(child, nullptr, this, nullptr);
  }
  container_ = container;
  if (container_) {
    children_changed_ = connect(container_, &QQuickItem::childrenChanged, this, &ScreenOrder::follow_children);
    follow_children();
  }
  emit container_changed();
}

void ScreenOrder::follow_children() {
  if (!container_) return;
  for (QQuickItem* child : container_->childItems()) {
    // UniqueConnection lets follow_children run on every child-list change without connecting a
    // child twice.
    connect(child, &QQuickItem::yChanged, this, &ScreenOrder::sort, Qt::UniqueConnection);
    connect(child, &QQuickItem::xChanged, this, &ScreenOrder::sort, Qt::UniqueConnection);
  }
  sort();
}

void ScreenOrder::sort() {
  if (!container_) return;
  QList<QQuickItem*> children = container_->childItems();
  // Most moves keep the order, and returning early avoids restacking on every x or y change.
  if (std::is_sorted(children.begin(), children.end(), before)) return;
  std::stable_sort(children.begin(), children.end(), before);
  // Each after the one before it: the first keeps its place among any others.
  for (qsizetype i = 1; i < children.size(); ++i) children[i]->stackAfter(children[i - 1]);
}

}  // namespace hub
