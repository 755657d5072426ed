#pragma once
// What the release-notes handlers and task tell the overlay. The window
// implements it by posting window messages (window/window_events.h).
#include <cstdint>
#include <string>
#include <vector>

#include "updates/note_lines.h"

namespace hub {

// Called from any thread; no call waits. Each opening is a request of its
// own; the overlay shows a result only while it shows that request, so a late
// page neither opens a closed overlay again nor replaces another tile's notes.
class ReleaseNotesEvents {
 public:
  virtual ~ReleaseNotesEvents() = default;
  // The overlay opens with `title` while the page loads; the request's number.
  virtual std::uint64_t on_loading(std::string title) = 0;
  // The overlay shows `lines` (or the one line saying why there are none)
  // when it still shows `request`; otherwise nothing happens.
  virtual void on_loaded(std::uint64_t request, std::string title, std::vector<NoteLine> lines) = 0;
  // The overlay closes; title and lines are emptied.
  virtual void on_closed() = 0;
};

}  // namespace hub
