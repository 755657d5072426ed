/*
 * Hands every Close event to the close handler, then lets the event continue unfiltered.
 */
#include "window/close_filter.h"

#include <QEvent>

#include "window/background.h"

namespace hub {

bool CloseFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) on_close_requested(background_state(), *flags_);
  return QObject::eventFilter(watched, event);
}

}  // namespace hub
