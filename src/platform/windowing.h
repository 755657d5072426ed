#pragma once
// Whether a window can be opened here at all, asked before Qt is started.
#include <memory>

#include "base/result.h"

namespace hub {

// The probe's own connection to the X display, kept until Qt's connection
// is up: an X server with no other client (Xvfb without -noreset, as
// xvfb-run starts it) resets when its last client leaves, and a reset under
// way drops the connection Qt makes next. Empty for other platforms.
class DisplayProbe {
 public:
  DisplayProbe() = default;
  explicit DisplayProbe(void* connection) : connection_(connection) {}
  ~DisplayProbe();
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;

 private:
  void* connection_ = nullptr;  // xcb_connection_t
};

// Fails with the reason no window can be opened here (no display for the
// chosen platform); otherwise gives the probe to drop once Qt is connected.
Result<std::unique_ptr<DisplayProbe>> check_windowing();

}  // namespace hub
