/*
 * Serves a fake org.freedesktop.Notifications on the session bus from Impl's own thread. run opens
 * a connection under a name of its own, exports a FakeNotificationService and runs an event loop,
 * so D-Bus calls land on that thread. The FakeNotifications constructor waits until run reports
 * ready, the accessors copy the recorded state under Impl's mutex, and click and dismiss queue
 * signal emissions onto the service's thread. The destructor quits the loop and waits for run to
 * unregister and disconnect.
 */
#include "fake_notifications.h"

#include <QDBusConnection>
#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace hub::test {

class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  FakeNotifications::Impl* owner = nullptr;

 public slots:
  QStringList GetCapabilities();
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
  void CloseNotification(uint id);
  // Non-const reference parameters become extra D-Bus output arguments after the return value.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action_key);
};

struct FakeNotifications::Impl : QThread {
  QStringList capabilities;
  mutable std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool serving = false;
  std::vector<PostedNotification> posted;
  std::vector<uint> closed;
  uint next_id = 1;
  // Atomic because Notify reads them without the mutex.
  std::atomic<long> reply_delay_ms{0};
  std::atomic<bool> close_before_answer{false};
  FakeNotificationService* service = nullptr;
  QString connection_name;

  void run() override {
    // Gives each instance a distinct connection name, since Qt keys connections by name.
    static std::atomic<int> counter{0};
    connection_name = QStringLiteral("fake-notifications-%1").arg(++counter);
    {
      auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
      // Created on this thread, so its slots run in this loop; it lives only until the block ends,
      // which is why `service` is cleared under the lock first.
      FakeNotificationService object;
      object.owner = this;
      bool ok = bus.isConnected() &&
                bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &object,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
      {
        std::lock_guard lock(mutex);
        service = &object;
        // When connecting or registering failed, serving stays false and exec is skipped, but the
        // constructor is still woken.
        serving = ok;
        ready = true;
      }
      ready_cv.notify_all();
      if (ok) exec();
      bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      std::lock_guard lock(mutex);
      service = nullptr;
    }
    QDBusConnection::disconnectFromBus(connection_name);
  }
};

QStringList FakeNotificationService::GetCapabilities() { return owner->capabilities; }

uint FakeNotificationService::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                     const QString& summary, const QString& body, const QStringList& actions,
                                     const QVariantMap& hints, int expire_timeout) {
  // Sleeping in the slot stalls this thread's loop, so every later call waits its turn.
  if (const long delay = owner->reply_delay_ms.load()) QThread::msleep(delay);
  std::lock_guard lock(owner->mutex);
  // Ids start at 1 and grow by one per call; replaces_id does not affect numbering.
  PostedNotification n{owner->next_id++, app_name, replaces_id,   app_icon, summary, body,
                       actions,          hints,    expire_timeout};
  owner->posted.push_back(n);
  // exchange clears the flag, so only one call is affected.
  if (owner->close_before_answer.exchange(false)) emit NotificationClosed(n.id, 2);  // goes out before the reply
  return n.id;
}

void FakeNotificationService::CloseNotification(uint id) {
  {
    std::lock_guard lock(owner->mutex);
    owner->closed.push_back(id);
  }
  emit NotificationClosed(id, 3);
}

QString FakeNotificationService::GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
  vendor = QStringLiteral("tests");
  version = QStringLiteral("1");
  spec_version = QStringLiteral("1.2");
  return QStringLiteral("fake-notifications");
}

FakeNotifications::FakeNotifications(QStringList capabilities) : impl_(std::make_unique<Impl>()) {
  impl_->capabilities = std::move(capabilities);
  impl_->start();
  std::unique_lock lock(impl_->mutex);
  // Returns whether or not the service could start; serving() tells which.
  impl_->ready_cv.wait(lock, [&] { return impl_->ready; });
}

FakeNotifications::~FakeNotifications() {
  // quit ends exec from another thread; wait then blocks until run has unregistered and
  // disconnected.
  impl_->quit();
  impl_->wait();
}

bool FakeNotifications::serving() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->serving;
}

std::vector<PostedNotification> FakeNotifications::posted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->posted;
}

std::vector<uint> FakeNotifications::closed_by_caller() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

void FakeNotifications::click(uint id) {
  std::lock_guard lock(impl_->mutex);
  // Holding the lock keeps `service` from being cleared between this check and the queued call,
  // which runs on the service's thread.
  if (!impl_->service) return;
  auto* service = impl_->service;
  QMetaObject::invokeMethod(
      service,
      [service, id] {
        // The action comes first, then the close with reason 2.
        emit service->ActionInvoked(id, QStringLiteral("default"));
        emit service->NotificationClosed(id, 2);
      },
      Qt::QueuedConnection);
}

void FakeNotifications::close_before_next_answer() { impl_->close_before_answer = true; }

void FakeNotifications::delay_replies(std::chrono::milliseconds delay) { impl_->reply_delay_ms = delay.count(); }

void FakeNotifications::dismiss(uint id) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->service) return;
  auto* service = impl_->service;
  QMetaObject::invokeMethod(
      service, [service, id] { emit service->NotificationClosed(id, 2); }, Qt::QueuedConnection);
}

}  // namespace hub::test

#include "fake_notifications.moc"
