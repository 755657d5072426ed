// Vantrel Hub: start-up, the event loop, then the shutdown (app/shutdown.h).
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/qt_messages.h"
#include "app/quit_signals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "config/build_config.h"
#include "crash/crash_report.h"
#include "native/native_shim.h"
#include "platform/instance_guard.h"
#include "platform/settings.h"
#include "platform/windowing.h"
#include "runtime/curl_library.h"
#include "runtime/descriptors.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "window/main_window.h"

namespace {

#ifdef HUB_TEST_OVERRIDES
// A test build waits here while the file that VANTREL_HUB_HOLD_WINDOW names
// exists: a start whose window is slow to come, with the port claimed.
void hold_window_for_tests() {
  const char* path = std::getenv("VANTREL_HUB_HOLD_WINDOW");
  if (!path || !*path) return;
  while (::access(path, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: all that the process may open is there for the HTTP client's transfers.
  hub::raise_descriptor_limit();
  hub::choose_render_loop();
  hub::install_quit_signals();
  // libcurl loads after the window's first frame (start_window releases it);
  // requests made before then wait for it, a second at most.
  hub::hold_curl_library(std::chrono::seconds(1));

  // Everything the shutdown takes down, as it is made.
  hub::ShutdownParts parts;
  parts.crash = hub::crash::init(hub::config::version);
  parts.log = hub::log::init(hub::crash::log_forwarder());
  hub::install_qt_message_forwarding();
  sparkle_init();

  try {
    // Its workers start after the window's first frame (start_window); the
    // tasks spawned before then wait for them.
    parts.runtime = std::make_shared<hub::TaskRuntime>(hub::TaskRuntime::Workers::start_later);
  } catch (const std::exception& e) { return hub::shut_down(std::move(parts), hub::make_error(e.what())); }

  auto client = hub::HttpClient::create(hub::HttpClient::default_settings());
  if (!client) return hub::shut_down(std::move(parts), hub::make_error(client.error()));
  parts.client = std::move(client.value());

  // The port is claimed and answered before the window: a second start that
  // comes before the first frame, however late that is, hands over to us.
  auto guard = hub::claim_single_instance();
  if (guard.kind == hub::InstanceGuardOutcome::HandedOver) return hub::shut_down(std::move(parts), {});

#ifdef HUB_TEST_OVERRIDES
  hold_window_for_tests();
#endif
  const hub::Settings settings = hub::load_settings();
  const bool start_hidden = hub::has_background_flag(argc, argv) && settings.background_mode;

  auto windowing = hub::check_windowing();
  if (!windowing.ok()) return hub::shut_down(std::move(parts), hub::make_error(windowing.error()));

  // A widget application only in background mode (read once, here): the
  // tray's menu is a widget, and nothing else is. Setting widgets up (their
  // style, palettes and fonts) would otherwise come before the first frame
  // for nothing. The window looks the same.
  if (settings.background_mode) parts.app = std::make_unique<QApplication>(argc, argv);
  else parts.app = std::make_unique<QGuiApplication>(argc, argv);
  // Qt's own connection to the display is up: the probe's may go.
  windowing.value().reset();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setApplicationName(QStringLiteral("Vantrel Hub"));
  auto window = hub::start_window({parts.runtime, parts.client, guard.requests, start_hidden, settings});
  if (!window) return hub::shut_down(std::move(parts), hub::make_error(window.error()));
  parts.window = std::move(window.value());
  QGuiApplication::exec();
  return hub::shut_down(std::move(parts), {});
}
