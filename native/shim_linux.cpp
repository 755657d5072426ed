// Linux stand-in for the macOS shim. There is no self-update framework
// here: inside an application bundle starting it fails (and says so in the
// system log, which is standard error here), outside one it stays off. There
// is no Dock icon either: showing it stands for bringing the program forward,
// which here means raising and activating its shown windows; hiding it does
// nothing more.
#include <sys/time.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "native/native_shim.h"

namespace {

std::atomic<bool> g_updater_started{false};

// Like NSLog: a local time stamp, the process name and id, the message.
void system_log(const std::string& message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03ld VantrelHub[%d] %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
               static_cast<int>(getpid()), message.c_str());
}

// The main bundle's path: for X.app/Contents/MacOS/program it is X.app,
// otherwise the folder that holds the program.
std::filesystem::path main_bundle_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") return dir.parent_path().parent_path();
  return dir;
}

void bring_forward() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    // Menus and tooltips are windows of their own types; only the window itself comes forward.
    if (w->type() != Qt::Window || !w->isVisible()) continue;
    w->raise();
    w->requestActivate();
  }
}

}  // namespace

void sparkle_init(void) {
  const std::string bundle = main_bundle_path().string();
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    system_log("Sparkle: Not running from .app bundle, updater disabled");
    return;
  }
  system_log("Sparkle: Failed to start updater: the self-update framework is not available on this platform");
  g_updater_started = false;
}

void sparkle_check_for_updates(void) {
  if (!g_updater_started) return;
}

void hub_set_dock_icon_visible(int visible) {
  if (!visible) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !qobject_cast<QGuiApplication*>(app)) return;
  // Queued even on the window thread: the show procedure calls this before it
  // shows the window, and only a window already shown can come forward.
  QMetaObject::invokeMethod(app, bring_forward, Qt::QueuedConnection);
}

int hub_app_is_active(void) {
  return QGuiApplication::instance() && QGuiApplication::applicationState() == Qt::ApplicationActive ? 1 : 0;
}
