// A tray host for tests: the StatusNotifierWatcher that desktop panels run on
// the session bus. Items register with it and leave it when their owner goes;
// tests read the items themselves over D-Bus (support/tray_client.h).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <cstdio>

// The properties use the protocol's own names so they appear under those names once exported, and
// the class info sets the interface the object is exported under.
class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)

 public:
  // Only unregistrations are watched, because this watcher needs to know when an item's owner
  // leaves the bus.
  explicit Watcher(QDBusConnection bus) : watcher_(this) {
    watcher_.setConnection(bus);
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& service) {
      for (auto it = items_.begin(); it != items_.end();) {
        // Entries are stored as registered, often a bus name followed by /path, so matching on the
        // prefix removes every item of the departed name, and each removal is signalled.
        if (it->startsWith(service)) {
          emit StatusNotifierItemUnregistered(*it);
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      // That name has no items left, so it no longer needs watching.
      watcher_.removeWatchedService(service);
    });
  }
  QStringList items() const { return items_; }
  // A host is always reported, so items behave as if a tray were showing them.
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    // A repeated registration adds no entry, no watch and no signal.
    if (items_.contains(service)) return;
    items_.append(service);
    // The text before the first '/', or the whole string if there is none, is the bus name to
    // watch.
    watcher_.addWatchedService(service.section('/', 0, 0));
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
  QDBusServiceWatcher watcher_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher(bus);
  // If either the object or the well-known name cannot be registered, the bus error is printed and
  // the process exits with 1.
  if (!bus.registerObject(
          "/StatusNotifierWatcher", &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "tray host: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  // Runs until the process is stopped, serving registrations in the meantime.
  return app.exec();
}

#include "tray_host.moc"
