/*
 * Searches a Qt Quick visual item tree by object name, depth first, collecting matches in
 * pre-order, and reads an object's text property.
 */
#include "quick_items.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace hub::test {

namespace {

// Recurses through childItems, the visual children, so each match comes before any match among its
// own descendants.
void collect(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) out.push_back(child);
    collect(child, name, out);
  }
}

}  // namespace

std::vector<QQuickItem*> all_named(QQuickItem* root, const char* name) {
  std::vector<QQuickItem*> out;
  collect(root, QString::fromLatin1(name), out);
  return out;
}
std::vector<QQuickItem*> all_named(QQuickWindow* window, const char* name) {
  return all_named(window->contentItem(), name);
}

QQuickItem* named(QQuickItem* root, const char* name) {
  auto found = all_named(root, name);
  return found.empty() ? nullptr : found.front();
}
QQuickItem* named(QQuickWindow* window, const char* name) { return named(window->contentItem(), name); }

QString text_of(QObject* object) { return object ? object->property("text").toString() : QStringLiteral("<none>"); }

}  // namespace hub::test
