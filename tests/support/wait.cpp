/*
 * Builds the waits on Qt's test helpers, which process events while waiting; holds_for polls every
 * 20 ms instead.
 */
#include "wait.h"

#include <QtQuickTest/quicktest.h>

#include <QDeadlineTimer>
#include <QQuickWindow>
#include <QTest>

namespace hub::test {

bool eventually(const std::function<bool()>& cond, int timeout_ms) { return QTest::qWaitFor(cond, timeout_ms); }

bool holds_for(const std::function<bool()>& cond, int duration_ms) {
  QDeadlineTimer end(duration_ms);
  while (!end.hasExpired()) {
    if (!cond()) return false;
    QTest::qWait(20);
  }
  // One last look after the deadline, so a change during the final wait still counts as a failure.
  return cond();
}

bool exposed(QQuickWindow* window, int timeout_ms) { return QTest::qWaitForWindowExposed(window, timeout_ms); }

bool laid_out(QQuickWindow* window, int timeout_ms) {
  return eventually([window] { return !QQuickTest::qIsPolishScheduled(window); }, timeout_ms);
}

}  // namespace hub::test
