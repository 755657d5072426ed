#pragma once
// A desktop of its own for tests: an Xvfb display and a private session bus,
// started by the test program before Qt connects to either, plus the pieces
// that tests add to it (a tray, the windows of a child program).
#include <sys/types.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace hub::test {

// Starts Xvfb on a free display and a private dbus-daemon, and points
// DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process (so of every child)
// at them. Call first in main; the error says what could not start.
std::optional<std::string> start_desktop_session();
void stop_desktop_session();

// An Xvfb display of its own with no client, started as xvfb-run starts it
// (without -noreset: the server resets whenever its last client leaves).
class FreshDisplay {
 public:
  FreshDisplay();
  ~FreshDisplay();
  FreshDisplay(const FreshDisplay&) = delete;
  FreshDisplay& operator=(const FreshDisplay&) = delete;
  // ":<number>", empty when Xvfb did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// One top-level window of a child program as the X server sees it.
struct XWindow {
  xcb_window_t id = 0;
  bool mapped = false;
  int width = 0;
  int height = 0;
};

// A connection to the session's display for looking at and driving windows.
class XDisplay {
 public:
  // The session's display, or the one named.
  explicit XDisplay(const std::string& display = "");
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return conn_ != nullptr; }
  // The program's main window: the top-level window of `pid` that carries a
  // window class and the title "Vantrel Hub".
  std::optional<XWindow> main_window(pid_t pid);
  // True when a window of `pid` sits inside another program's window: its
  // tray icon docked in an XEmbed tray.
  bool tray_icon_docked(pid_t pid);
  // Whether `pid` has a top-level window on the screen.
  bool has_mapped_window(pid_t pid);
  // The owner of the XEmbed tray selection; 0 without a tray.
  xcb_window_t xembed_tray_owner();
  // What a window manager's close button sends; returns once the X server
  // has taken it (a window manager's connection stays, so its close is
  // always read, while a client that leaves at once can lose its last
  // requests).
  void close(xcb_window_t window);
  // What a user's resize does without a window manager.
  void resize(xcb_window_t window, int width, int height);
  // Moves the pointer to a point of the screen.
  void move_pointer(int x, int y);

 private:
  xcb_atom_t atom(const char* name);
  std::string text_property(xcb_window_t window, xcb_atom_t property);
  bool owned_by(xcb_window_t window, pid_t pid);
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// An XEmbed tray on the session's display (the trayer panel); `ready` once
// its panel is on the screen and the tray selection has an owner.
class Trayer {
 public:
  Trayer();
  bool ready = false;

 private:
  Process process_;
};

// A StatusNotifierWatcher on the session bus, as a desktop panel runs it
// (tests/tray_host.cpp). Items register with it; TrayClient reads them.
class TrayHost {
 public:
  TrayHost();

 private:
  Process process_;
};

// Debian's StatusNotifierItem peers, a process each: the watcher
// (status-notifier-watcher), and a host that registers with it, a panel on
// the session's display (gtk-sni-tray-standalone; it ends when it finds no
// watcher). Each is ready when its constructor returns, or `ready` is false.
class SniWatcher {
 public:
  SniWatcher();
  bool ready = false;

 private:
  Process process_;
};

class SniHost {
 public:
  SniHost();
  bool ready = false;

 private:
  Process process_;
};

}  // namespace hub::test
