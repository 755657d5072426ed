/*
 * Talks to tray items over the session bus as a panel would, with blocking calls that time out
 * after five seconds, all through session_connection(). An item string is split by address() into
 * service and object path; properties come through the standard Properties.Get, and the menu
 * through dbusmenu's GetLayout, whose nested nodes read_layout() flattens. A failed or malformed
 * reply yields an empty or absent result, never an exception.
 */
#include "tray_client.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

namespace hub::test {

namespace {

// "service" or "service/path", as items register themselves.
std::pair<QString, QString> address(const std::string& item) {
  const QString text = QString::fromStdString(item);
  const int slash = text.indexOf('/');
  // A bare service name gets the usual object path; otherwise mid() keeps the slash, so
  // ":1.42/org/x" splits into ":1.42" and "/org/x".
  if (slash < 0) return {text, QStringLiteral("/StatusNotifierItem")};
  return {text.left(slash), text.mid(slash)};
}

std::optional<QVariant> get_property(const QString& service, const QString& path, const QString& interface,
                                     const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("Get"));
  call << interface << name;
  QDBusMessage reply = session_connection().call(call, QDBus::Block, 5000);
  // Properties.Get answers with the value wrapped in a variant, which is unwrapped here.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
}

std::optional<QVariant> item_property(const std::string& item, const char* name) {
  auto [service, path] = address(item);
  return get_property(service, path, QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(name));
}

// The argument is read in place, so the caller's position moves past the array; the tooltip reader
// depends on that.
std::vector<TrayPixmap> read_pixmaps(const QDBusArgument& arg) {
  std::vector<TrayPixmap> out;
  arg.beginArray();
  while (!arg.atEnd()) {
    TrayPixmap p;
    arg.beginStructure();
    arg >> p.width >> p.height >> p.argb;
    arg.endStructure();
    out.push_back(p);
  }
  arg.endArray();
  return out;
}

void read_layout(const QDBusArgument& arg, std::vector<TrayMenuEntry>& out, int depth) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  // Depth 0 is the root node, which is no entry; deeper nodes are added before their children,
  // giving depth-first order.
  if (depth > 0)
    out.push_back({id, props.value(QStringLiteral("label")).toString().toStdString(),
                   props.value(QStringLiteral("type")).toString().toStdString()});
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // Each child is a variant holding another (id, properties, children) structure.
    read_layout(qvariant_cast<QDBusArgument>(child.variant()), out, depth + 1);
  }
  arg.endArray();
  arg.endStructure();
}

std::optional<QString> menu_path(const std::string& item) {
  auto menu = item_property(item, "Menu");
  if (!menu) return std::nullopt;
  return qvariant_cast<QDBusObjectPath>(*menu).path();
}

}  // namespace

QDBusConnection session_connection() {
  // Each reconnection takes a new name, tray-client-1, tray-client-2 and so on, after the dead one
  // is dropped.
  static int made = 0;
  static QString name;
  if (!name.isEmpty()) {
    QDBusConnection bus(name);
    if (bus.isConnected()) return bus;
    QDBusConnection::disconnectFromBus(name);
  }
  name = QStringLiteral("tray-client-%1").arg(++made);
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

std::vector<std::string> tray_items() {
  auto value =
      get_property(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                   QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisteredStatusNotifierItems"));
  std::vector<std::string> out;
  if (value)
    for (const QString& s : value->toStringList()) out.push_back(s.toStdString());
  return out;
}

std::optional<std::string> tray_tooltip_title(const std::string& item) {
  auto value = item_property(item, "ToolTip");
  if (!value) return std::nullopt;
  // (icon name, icon pixmaps, title, text)
  const QDBusArgument arg = qvariant_cast<QDBusArgument>(*value);
  QString icon_name, title, text;
  arg.beginStructure();
  arg >> icon_name;
  // The pixmap array lies between the icon name and the title, so it is read only to reach the
  // title.
  read_pixmaps(arg);
  arg >> title >> text;
  arg.endStructure();
  return title.toStdString();
}

std::vector<TrayPixmap> tray_icon_pixmaps(const std::string& item) {
  auto value = item_property(item, "IconPixmap");
  if (!value) return {};
  return read_pixmaps(qvariant_cast<QDBusArgument>(*value));
}

std::vector<TrayMenuEntry> tray_menu(const std::string& item) {
  auto path = menu_path(item);
  if (!path) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(
      address(item).first, *path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
  // Parent 0 with depth -1 asks for the whole tree, and an empty property list asks for all
  // properties.
  call << 0 << -1 << QStringList();
  QDBusMessage reply = session_connection().call(call, QDBus::Block, 5000);
  std::vector<TrayMenuEntry> out;
  // The reply is (revision, layout), so the tree is the second argument.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return out;
  read_layout(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), out, 0);
  return out;
}

bool tray_click(const std::string& item, int id) {
  auto path = menu_path(item);
  if (!path) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(address(item).first, *path,
                                                     QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
  // Event takes the entry id, the event name, a data variant and a timestamp, both 0 here; true
  // means only that a normal reply came back.
  call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  QDBusMessage reply = session_connection().call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace hub::test
