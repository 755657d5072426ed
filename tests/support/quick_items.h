#pragma once
// Finding items of the real window in tests by their object names.
#include <QString>
#include <vector>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace hub::test {

// Every item below `root` (or the window's content) with that object name, in
// tree order. Searches the visual item tree: Loader, Repeater and view items
// have no QObject parent.
std::vector<QQuickItem*> all_named(QQuickItem* root, const char* name);
std::vector<QQuickItem*> all_named(QQuickWindow* window, const char* name);

// The first such item, or null.
QQuickItem* named(QQuickItem* root, const char* name);
QQuickItem* named(QQuickWindow* window, const char* name);

// An object's "text" property, or "<none>" for no object.
QString text_of(QObject* object);

}  // namespace hub::test
