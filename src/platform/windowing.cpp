#include "platform/windowing.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace hub {

Result<void> check_windowing() {
  std::string platform;
  if (const char* p = std::getenv("QT_QPA_PLATFORM"); p && *p) {
    platform = p;
    platform = platform.substr(0, platform.find_first_of(";:"));
  } else {
    platform = "xcb";
  }
  if (platform == "xcb") {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    const bool failed = !c || xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    if (failed) {
      const char* display = std::getenv("DISPLAY");
      return make_error(std::string("could not connect to display ") + (display ? display : ""));
    }
  } else if (platform == "wayland") {
    const char* wd = std::getenv("WAYLAND_DISPLAY");
    if (!wd || !*wd) return make_error("could not connect to the Wayland display");
  }
  return {};
}

}  // namespace hub
