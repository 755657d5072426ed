#include "platform/windowing.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace hub {

DisplayProbe::~DisplayProbe() {
  if (connection_) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

Result<std::unique_ptr<DisplayProbe>> check_windowing() {
  std::string platform;
  if (const char* p = std::getenv("QT_QPA_PLATFORM"); p && *p) {
    platform = p;
    platform = platform.substr(0, platform.find_first_of(";:"));
  } else {
    platform = "xcb";
  }
  if (platform == "xcb") {
    const char* display = std::getenv("DISPLAY");
    // A server that is resetting (its last client left just now) drops a
    // connection it has not finished setting up: a second try meets the
    // server after its reset.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int screen = 0;
      xcb_connection_t* c = xcb_connect(nullptr, &screen);
      if (c && !xcb_connection_has_error(c)) return std::make_unique<DisplayProbe>(c);
      if (c) xcb_disconnect(c);
      if (!display || !*display) break;
    }
    return make_error(std::string("could not connect to display ") + (display ? display : ""));
  } else if (platform == "wayland") {
    const char* wd = std::getenv("WAYLAND_DISPLAY");
    if (!wd || !*wd) return make_error("could not connect to the Wayland display");
  }
  return std::make_unique<DisplayProbe>();
}

}  // namespace hub
