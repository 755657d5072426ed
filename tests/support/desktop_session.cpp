/*
 * Starts and stops the X server and private bus that tests share, lets tests inspect and drive X
 * windows over XCB, and starts tray programs. start_with_line forks a program with a pipe on
 * descriptor 3 and reads the first line it writes there, which is how Xvfb's -displayfd reports
 * the display number it picked. stop ends such a process with SIGTERM, then SIGKILL.
 * start_desktop_session keeps the shared Xvfb in g_xvfb and the bus in g_bus, setting DISPLAY
 * before the bus starts, and stop_desktop_session ends both. The tray classes start a Process and
 * poll with eventually until the display or bus shows the peer ready.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "private_bus.h"
#include "tray_client.h"
#include "wait.h"

namespace hub::test {

namespace {

// The pid of a started program; -1 means none, which stop takes as nothing to do.
struct Daemon {
  pid_t pid = -1;
};
Daemon g_xvfb;
std::unique_ptr<PrivateBus> g_bus;

// Starts `argv` with the write end of a pipe as file descriptor 3 and
// returns the first line the program writes there.
std::optional<std::string> start_with_line(std::vector<std::string> argv, Daemon& daemon) {
  int fds[2];
  // Close-on-exec keeps both ends out of every exec, so only the copy placed on descriptor 3
  // reaches the program.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    // Standard input and output go to /dev/null, so the program's own output stays off the test's
    // terminal.
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; the child's end then closes, read returns 0 and the caller
    // gets nullopt.
    _exit(127);
  }
  ::close(fds[1]);
  // Stored before the line is read, so the caller can stop the process even when no line arrives.
  daemon.pid = pid;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Polls in 100 ms slices so the 60 s deadline is checked; timeouts and poll errors both just
    // loop.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    // End of file before a newline means the program closed descriptor 3 or exited; the partial
    // line is dropped.
    if (n <= 0) break;
    if (c == '\n') {
      ::close(fds[0]);
      return line;
    }
    // A program writing "7\n" yields "7".
    line += c;
  }
  ::close(fds[0]);
  return std::nullopt;
}

// Waits up to about one second (50 checks 20 ms apart) for SIGTERM to work, then sends SIGKILL and
// reaps the process with a blocking waitpid, so no zombie remains.
void stop(Daemon& daemon) {
  if (daemon.pid <= 0) return;
  kill(daemon.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(daemon.pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(daemon.pid, SIGKILL);
  waitpid(daemon.pid, &status, 0);
  daemon.pid = -1;
}

}  // namespace

std::optional<std::string> start_desktop_session() {
  // -displayfd 3 has Xvfb pick a free display and write its number to descriptor 3; -nolisten tcp
  // keeps it on local sockets only.
  auto display =
      start_with_line({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, g_xvfb);
  if (!display || display->empty()) return std::string("Xvfb did not start");
  // A reported "7" becomes ":7"; programs started after this, including the QApplication in main,
  // inherit it.
  setenv("DISPLAY", (":" + *display).c_str(), 1);
  g_bus = std::make_unique<PrivateBus>();
  // Xvfb keeps running here; main calls stop_desktop_session on any error to end it.
  if (g_bus->address().empty()) return std::string("dbus-daemon did not start");
  g_bus->use_as_session_bus();
  return std::nullopt;
}

void stop_desktop_session() {
  // Ends the bus first, then the display: the reverse of the start order.
  g_bus.reset();
  stop(g_xvfb);
}

// Uses a Daemon of its own rather than g_xvfb and leaves DISPLAY alone; pid_ is kept even when no
// name arrives, so the destructor still stops the process.
FreshDisplay::FreshDisplay() {
  Daemon daemon;
  auto display =
      start_with_line({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, daemon);
  pid_ = daemon.pid;
  if (display && !display->empty()) name_ = ":" + *display;
}

FreshDisplay::~FreshDisplay() {
  Daemon daemon{pid_};
  stop(daemon);
}

// ---- X windows ---------------------------------------------------------------

XDisplay::XDisplay(const std::string& display) {
  int screen = 0;
  // A null name makes xcb read DISPLAY; `screen` receives the screen number the name selects.
  conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  // xcb_connect returns an object even on failure, which must still be disconnected; with conn_
  // null, main_window, tray_icon_docked, has_mapped_window and xembed_tray_owner return their
  // empty answers.
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Steps to the screen the name chose, so ":7.1" takes the second root.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
}

XDisplay::~XDisplay() {
  if (conn_) xcb_disconnect(conn_);
}

xcb_atom_t XDisplay::atom(const char* name) {
  // only_if_exists is 0, so the server creates the atom when it is missing; a failed reply gives
  // XCB_ATOM_NONE.
  auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

std::string XDisplay::text_property(xcb_window_t window, xcb_atom_t property) {
  auto* reply = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::string text;
  if (reply && reply->format == 8)
    text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                static_cast<size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return text;
}

// Scans only the root's direct children and keeps the first window that passes every check.
std::optional<XWindow> XDisplay::main_window(pid_t pid) {
  if (!conn_) return std::nullopt;
  const xcb_atom_t net_wm_pid = atom("_NET_WM_PID");
  auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  if (!tree) return std::nullopt;
  std::optional<XWindow> found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    const xcb_window_t w = children[i];
    auto* p =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    // The value length is in bytes, so 4 means exactly one CARDINAL holding the pid.
    const bool ours = p && xcb_get_property_value_length(p) == 4 &&
                      *static_cast<const std::uint32_t*>(xcb_get_property_value(p)) == std::uint32_t(pid);
    std::free(p);
    if (!ours || text_property(w, XCB_ATOM_WM_CLASS).empty() || text_property(w, XCB_ATOM_WM_NAME) != "Vantrel Hub")
      continue;
    auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    auto* geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    // A candidate whose attributes or geometry cannot be read is skipped and the search goes on.
    if (attrs && geo) found = XWindow{w, attrs->map_state == XCB_MAP_STATE_VIEWABLE, geo->width, geo->height};
    std::free(attrs);
    std::free(geo);
  }
  std::free(tree);
  return found;
}

bool XDisplay::owned_by(xcb_window_t window, pid_t pid) {
  auto* p = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  const bool ours = p && xcb_get_property_value_length(p) == 4 &&
                    *static_cast<const std::uint32_t*>(xcb_get_property_value(p)) == std::uint32_t(pid);
  std::free(p);
  return ours;
}

// Searches depth-first below every top-level window not owned by `pid`; top-level windows of `pid`
// and everything under them are never examined.
bool XDisplay::tray_icon_docked(pid_t pid) {
  if (!conn_) return false;
  // Below the top level: windows of other programs hold the docked ones.
  std::vector<xcb_window_t> todo;
  auto children_of = [&](xcb_window_t w, bool push) {
    std::vector<xcb_window_t> out;
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!tree) return out;
    const xcb_window_t* c = xcb_query_tree_children(tree);
    out.assign(c, c + xcb_query_tree_children_length(tree));
    std::free(tree);
    if (push) todo.insert(todo.end(), out.begin(), out.end());
    return out;
  };
  // The root's children are not queued themselves, so a top-level window of `pid` never counts as
  // docked.
  for (xcb_window_t top : children_of(root_, false))
    if (!owned_by(top, pid)) children_of(top, true);
  while (!todo.empty()) {
    const xcb_window_t w = todo.back();
    todo.pop_back();
    if (owned_by(w, pid)) {
      auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
      // Viewable means the window and all its ancestors are mapped.
      const bool mapped = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (mapped) return true;
    }
    // Windows of `pid` that are not viewable are also searched below.
    children_of(w, true);
  }
  return false;
}

void XDisplay::close(xcb_window_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // An empty event mask sends the message to the client that created the window.
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  // Any reply proves the server has handled every earlier request, the sent event included.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool XDisplay::has_mapped_window(pid_t pid) {
  if (!conn_) return false;
  auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
  if (!tree) return false;
  bool found = false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    if (!owned_by(children[i], pid)) continue;
    auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, children[i]), nullptr);
    found = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
  }
  std::free(tree);
  return found;
}

xcb_window_t XDisplay::xembed_tray_owner() {
  if (!conn_) return 0;
  auto* owner =
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
  const xcb_window_t window = owner ? owner->owner : 0;
  std::free(owner);
  return window;
}

void XDisplay::resize(xcb_window_t window, int width, int height) {
  const std::uint32_t values[] = {std::uint32_t(width), std::uint32_t(height)};
  // Values follow the mask's bit order: width before height.
  xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  xcb_flush(conn_);
}

void XDisplay::move_pointer(int x, int y) {
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
  xcb_flush(conn_);
}

// ---- trays ---------------------------------------------------------------------

Trayer::Trayer()
    : process_({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200"}, {}) {
  XDisplay x;
  // Needs both a tray selection owner and a viewable top-level window of trayer's own.
  ready = process_.started() &&
          eventually([&] { return x.xembed_tray_owner() != 0 && x.has_mapped_window(process_.pid()); });
}

namespace {

bool watcher_on_the_bus() {
  auto* bus = session_connection().interface();
  // False when there is no bus interface or the query fails.
  return bus && bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

}  // namespace

TrayHost::TrayHost() : process_({HUB_TRAY_HOST}, {}) {
  // Ready once its name is on the bus.
  eventually(watcher_on_the_bus, 20000);
}

SniWatcher::SniWatcher() : process_({"status-notifier-watcher"}, {}) { ready = eventually(watcher_on_the_bus); }

// GTK would ask the bus to start an accessibility bus, which this one cannot.
SniHost::SniHost() : process_({"gtk-sni-tray-standalone"}, {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}}) {
  // Ready once the watcher reports a host registered; each try blocks for at most 5000 ms.
  ready = eventually([] {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> registered = session_connection().call(get, QDBus::Block, 5000);
    // No watcher or a timed-out call gives an invalid reply, which counts as not ready.
    return registered.isValid() && registered.value().variant().toBool();
  });
}

}  // namespace hub::test
