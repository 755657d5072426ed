#pragma once
// What the release-notes handlers and task tell the overlay. The window
// implements it by posting window messages (window/window_events.h).
#include <string>
#include <vector>

#include "updates/note_lines.h"

namespace hub {

// Called from any thread; no call waits.
class ReleaseNotesEvents {
 public:
  virtual ~ReleaseNotesEvents() = default;
  // The overlay opens with `title` while the page loads.
  virtual void on_loading(std::string title) = 0;
  // The overlay shows `lines` (or the one line saying why there are none).
  virtual void on_loaded(std::string title, std::vector<NoteLine> lines) = 0;
  // The overlay closes; title and lines are emptied.
  virtual void on_closed() = 0;
};

}  // namespace hub
