#include "app/startup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QTimer>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "announce/announcements.h"
#include "app/handlers.h"
#include "app/quit_signals.h"
#include "app/schedules.h"
#include "catalog/hub_context.h"
#include "catalog/manifest.h"
#include "config/build_config.h"
#include "installer/leftovers.h"
#include "installer/plugin_download.h"
#include "native/native_shim.h"
#include "runtime/curl_library.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "support_logs/support_archive.h"
#include "updates/catalog_loader.h"
#include "window/background.h"
#include "window/close_filter.h"
#include "window/main_window.h"
#include "window/tiles.h"
#include "window/window_events.h"

namespace hub {

bool has_background_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--background") == 0) return true;
  return false;
}

namespace {

// Runs `work` once on the window thread: once the window's first frame is on
// the screen, at once when the window starts hidden, and at the latest after
// `limit` (a window that is never drawn).
void after_first_frame(QQuickWindow* window, bool hidden, std::chrono::milliseconds limit, std::function<void()> work) {
  if (hidden) {
    QTimer::singleShot(0, window, std::move(work));
    return;
  }
  struct Pending {
    QMetaObject::Connection connection;
    std::function<void()> work;
  };
  auto pending = std::make_shared<Pending>();
  pending->work = std::move(work);
  auto run = [pending] {
    if (!pending->work) return;
    QObject::disconnect(pending->connection);
    std::exchange(pending->work, nullptr)();
  };
  pending->connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, run, Qt::QueuedConnection);
  QTimer::singleShot(limit, window, run);
}

}  // namespace

// What start-up hangs on the window, in the order it is made; the shutdown
// takes it apart (~RunningWindow).
struct RunningWindow::Parts {
  std::shared_ptr<MainWindow> window;
  // Window messages go through this receiver while the event loop runs.
  QObject dispatcher;
  HubContext ctx;
  std::shared_ptr<WindowFlags> flags = std::make_shared<WindowFlags>();
  std::unique_ptr<CloseFilter> close_filter;
  std::unique_ptr<UiTimerState> timer_state;
  QTimer ui_timer;
  std::unique_ptr<QuitSignalWatcher> quit_signals;
};

RunningWindow::RunningWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

void RunningWindow::leave_screen() {
  Parts& p = *parts_;
  // Nothing more comes from the timer: no show request brings the window back.
  p.ui_timer.stop();
  if (QQuickWindow* w = p.window ? p.window->window() : nullptr) w->hide();
  background_state().menu_bar_item.reset();
}

// Stops the window timer and releases the tray item, the close handler, the
// context and the window.
RunningWindow::~RunningWindow() {
  Parts& p = *parts_;
  p.quit_signals.reset();
  p.ui_timer.stop();
  // The tray item belongs to the application object, which ends before statics do.
  background_state().menu_bar_item.reset();
  remove_window_dispatcher();
  if (p.window && p.close_filter) p.window->window()->removeEventFilter(p.close_filter.get());
  p.ctx = HubContext{};
  p.window.reset();
}

Result<std::unique_ptr<RunningWindow>> start_window(RunInputs in) {
  // The built-in catalog shows as tiles before any request is made. Its rows
  // read the icon cache, which goes on beside the window's loading.
  auto builtin = parse_manifest(builtin_manifest());
  if (!builtin) return make_error("bundled manifest.xml must be valid: " + builtin.error());
  auto builtin_rows = std::async(std::launch::async, [&records = builtin.value()] { return make_tile_rows(records); });

  auto built = MainWindow::create();
  if (!built) return make_error(built.error());
  auto parts = std::make_unique<RunningWindow::Parts>();
  parts->window = std::move(built.value());
  MainWindow& window = *parts->window;
  AppState& state = window.state();

  install_window_dispatcher(&parts->dispatcher);

  state.set_hub_version(QString::fromUtf8(config::version));

  state.tiles()->set_rows(builtin_rows.get());

  const WindowHandle handle{std::this_thread::get_id(), parts->window};
  parts->ctx = HubContext::create(in.runtime, in.client, window_events(handle));
  HubContext& ctx = parts->ctx;
  for (const auto& record : builtin.value()) ctx.catalog->records.push_back(copy_app_record(record));

  register_handlers(state, ctx);

  // Background mode and its tray item exist before the close handler or the
  // timer can ask for them.
  apply_background_settings(in.settings.background_mode, in.settings.start_at_login);

  parts->flags->hidden = in.start_hidden;
  parts->flags->was_active = true;
  parts->close_filter = std::make_unique<CloseFilter>(parts->flags);
  window.window()->installEventFilter(parts->close_filter.get());

  if (in.start_hidden) QTimer::singleShot(0, [] { hub_set_dock_icon_visible(false); });

  parts->timer_state =
      std::make_unique<UiTimerState>(UiTimerState{in.show_requests, handle, parts->flags, in.start_hidden});
  parts->ui_timer.setInterval(250);
  QObject::connect(&parts->ui_timer, &QTimer::timeout,
                   [timer_state = parts->timer_state.get()] { ui_timer_tick(*timer_state); });
  parts->ui_timer.start();

  // The first catalog load, the first announcement check and the 600 s
  // refresh run as tasks of their own; each timed catalog run is followed by
  // an announcement check.
  spawn_load_catalog(ctx);
  // What runs that ended abnormally (a kill, a power loss) left behind.
  ctx.runtime->spawn(remove_install_leftovers(*ctx.runtime));
  ctx.runtime->spawn(remove_collection_leftovers(*ctx.runtime));
  ctx.runtime->spawn(remove_plugin_download_leftovers(*ctx.runtime));
  ctx.runtime->spawn(announce::check_announcements(ctx.client));
  ctx.runtime->spawn(refresh_loop(ctx, announcements_after_catalog_run(ctx.client)));

  if (!in.start_hidden) { window.window()->show(); }
  // Not in the first frame: libcurl (the requests made so far wait for it),
  // the task workers (the tasks spawned so far wait for them: the catalog's
  // first load, the leftovers' removal, which installs and collections also
  // run first), the window icon (a 1024 px image to decode) and the
  // release-notes overlay's type. A second at most, as libcurl's hold.
  after_first_frame(window.window(), in.start_hidden, std::chrono::seconds(1), [shown = &window, runtime = in.runtime] {
    release_curl_library();
    try {
      runtime->start_workers();
    } catch (const std::system_error& e) {
      HUB_ERROR(log::shell_target, "task runtime: its workers cannot start: {}", e.what());
    }
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/logo-1024.png")));
    shown->prepare_release_notes();
  });

  // A SIGTERM or SIGINT, also one from before the loop ran, ends it normally.
  parts->quit_signals = std::make_unique<QuitSignalWatcher>();
  return std::make_unique<RunningWindow>(std::move(parts));
}

}  // namespace hub
