#pragma once
// Waits for a condition in tests, seen by GoogleTest: each returns false when
// the time is up, for ASSERT_TRUE. (Qt's QTRY_* and QVERIFY report to QTestLib,
// which GoogleTest never reads, so a check written with them cannot fail.)
#include <functional>

class QQuickWindow;

namespace hub::test {

// Processes this thread's events until `cond` holds; false if it still does
// not after `timeout_ms` (a minute: a busy machine is slow, a wait that
// holds ends at once).
bool eventually(const std::function<bool()>& cond, int timeout_ms = 60000);

// Processes this thread's events for `duration_ms` and says whether `cond`
// held at every look: for what must stay so (a window that stays hidden).
bool holds_for(const std::function<bool()>& cond, int duration_ms);

// Processes events until the window has laid out every item changed so far
// (no polish pending): positions and sizes are final, animations aside.
bool laid_out(QQuickWindow* window, int timeout_ms = 60000);

// Waits until the window is shown on the screen (Qt's own wait gives up after 5 s).
bool exposed(QQuickWindow* window, int timeout_ms = 60000);

}  // namespace hub::test
