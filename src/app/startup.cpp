#include "app/startup.h"

#include <QGuiApplication>
#include <QTimer>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "announce/announcements.h"
#include "window/background.h"
#include "config/build_config.h"
#include "window/catalog_loader.h"
#include "runtime/logging.h"
#include "native_shim.h"
#include "window/tiles.h"
#include "app/quit_signals.h"

namespace hub {

bool has_background_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--background") == 0) return true;
  return false;
}

std::optional<std::string> windowing_unavailable() {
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
      return std::string("could not connect to display ") + (display ? display : "");
    }
  } else if (platform == "wayland") {
    const char* wd = std::getenv("WAYLAND_DISPLAY");
    if (!wd || !*wd) return std::string("could not connect to the Wayland display");
  }
  return std::nullopt;
}

void install_qt_message_forwarding() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    log::Level level = log::Level::Info;
    switch (type) {
      case QtDebugMsg: level = log::Level::Debug; break;
      case QtInfoMsg: level = log::Level::Info; break;
      case QtWarningMsg: level = log::Level::Warn; break;
      case QtCriticalMsg:
      case QtFatalMsg: level = log::Level::Error; break;
    }
    std::string target = context.category && *context.category ? context.category : "qt";
    if (target == "default") target = "qt";
    if (log::enabled(level, target)) log::write(level, target, message.toStdString());
  });
}

namespace {

// Asks the close handler whether to hide or quit; the window always hides.
class CloseFilter : public QObject {
 public:
  explicit CloseFilter(std::shared_ptr<WindowFlags> flags) : flags_(std::move(flags)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) on_close_requested(background_state(), *flags_);
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<WindowFlags> flags_;
};

}  // namespace

std::optional<std::string> run_window(RunInputs in) {
  auto built = MainWindow::create();
  if (!built) return built.error();
  std::shared_ptr<MainWindow> window = std::move(built.value());
  AppState& state = window->state();

  // Window messages go through this receiver while the event loop runs.
  QObject dispatcher;
  install_window_dispatcher(&dispatcher);

  state.set_hub_version(QString::fromUtf8(config::version));

  // The built-in catalog shows as tiles before any request is made.
  auto builtin = parse_manifest(builtin_manifest());
  if (!builtin) {
    remove_window_dispatcher();
    return "bundled manifest.xml must be valid: " + builtin.error();
  }
  set_tiles(*window, builtin.value());

  HubContext ctx = HubContext::create(in.runtime, in.client, window);
  for (const auto& record : builtin.value()) ctx.catalog->records.push_back(copy_app_record(record));

  register_handlers(state, ctx);

  // Background mode and its tray item exist before the close handler or the
  // timer can ask for them.
  apply_background_settings(in.settings.background_mode, in.settings.start_at_login);

  auto flags = std::make_shared<WindowFlags>();
  flags->hidden = in.start_hidden;
  flags->was_active = true;
  CloseFilter close_filter(flags);
  window->window()->installEventFilter(&close_filter);

  if (in.start_hidden) QTimer::singleShot(0, [] { hub_set_dock_icon_visible(false); });

  UiTimerState timer_state{in.show_requests, ctx.window_handle(), flags, in.start_hidden};
  QTimer ui_timer;
  ui_timer.setInterval(250);
  QObject::connect(&ui_timer, &QTimer::timeout, [&timer_state] { ui_timer_tick(timer_state); });
  ui_timer.start();

  // The first catalog load, the first announcement check and the 600 s
  // refresh run as tasks of their own.
  spawn_load_catalog(ctx);
  ctx.runtime->spawn(announce::check_announcements(ctx.client));
  ctx.runtime->spawn(refresh_loop(ctx));

  if (!in.start_hidden) {
    window->window()->show();
  }

  // A SIGTERM or SIGINT, also one from before the loop ran, ends it normally.
  QuitSignalWatcher quit_signals;
  QGuiApplication::exec();

  ui_timer.stop();
  // The tray item belongs to the application object, which ends before statics do.
  background_state().menu_bar_item.reset();
  remove_window_dispatcher();
  window->window()->removeEventFilter(&close_filter);
  ctx = HubContext{};
  window.reset();
  return std::nullopt;
}

}  // namespace hub
