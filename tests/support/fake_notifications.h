#pragma once
// A notification service for tests: org.freedesktop.Notifications on the
// session bus, served from a thread of its own. It records every call and
// answers only when told to (a click or a dismissal).
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <vector>

namespace hub::test {

struct PostedNotification {
  uint id = 0;
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout = 0;
};

class FakeNotifications {
 public:
  // `capabilities`: what GetCapabilities answers.
  explicit FakeNotifications(QStringList capabilities = {QStringLiteral("body"), QStringLiteral("actions")});
  ~FakeNotifications();
  // False when the service name could not be taken.
  bool serving() const;
  std::vector<PostedNotification> posted() const;
  std::vector<uint> closed_by_caller() const;  // CloseNotification calls
  // The user clicks the notification: ActionInvoked "default", then NotificationClosed.
  void click(uint id);
  // The user dismisses it: NotificationClosed with reason 2.
  void dismiss(uint id);
  // The next Notify first says "closed" for the number it is about to give
  // (a response to an earlier notification of that number), then answers.
  void close_before_next_answer();
  // Each Notify answers this long after it came (a busy service); calls wait in turn.
  void delay_replies(std::chrono::milliseconds delay);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::test
