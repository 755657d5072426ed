// Vantrel Hub: start-up and shutdown.
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/qt_messages.h"
#include "app/quit_signals.h"
#include "app/startup.h"
#include "config/build_config.h"
#include "crash/crash_report.h"
#include "native/native_shim.h"
#include "platform/instance_guard.h"
#include "platform/settings.h"
#include "platform/windowing.h"
#include "runtime/curl_library.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "window/main_window.h"

namespace {

// Shutdown steps 4 to 6: flush the log file, then the crash reports, then
// report the error (if any) on standard error only.
int finish(std::unique_ptr<hub::log::WriterGuard> log_guard, std::unique_ptr<hub::crash::Guard> crash,
           const hub::Result<void>& outcome) {
  log_guard.reset();
  // Pending crash reports may still load libcurl to go out (Guard::close).
  if (crash) crash->close();
  // Nothing starts loading it from now on: its set-up must not run beside
  // the exit handlers.
  hub::drop_curl_library();
  if (!outcome.ok()) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  return 0;
}

// The runtime outlives its last task: a blocking job that is still running
// when the program ends may post back to it.
void retire(hub::RuntimeHandle runtime) {
  runtime->shutdown();
  static hub::RuntimeHandle keep;
  keep = std::move(runtime);
}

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
  hub::choose_render_loop();
  hub::install_quit_signals();
  // libcurl loads after the window's first frame (run_window releases it);
  // requests made before then wait for it, a second at most.
  hub::hold_curl_library(std::chrono::seconds(1));

  auto crash = hub::crash::init(hub::config::version);
  auto log_guard = hub::log::init(hub::crash::log_forwarder());
  hub::install_qt_message_forwarding();
  sparkle_init();

  hub::RuntimeHandle runtime;
  try {
    // Its workers start after the window's first frame (run_window); the
    // tasks spawned before then wait for them.
    runtime = std::make_shared<hub::TaskRuntime>(hub::TaskRuntime::Workers::start_later);
  } catch (const std::exception& e) {
    return finish(std::move(log_guard), std::move(crash), hub::make_error(e.what()));
  }

  auto client = hub::HttpClient::create(hub::HttpClient::default_settings());
  if (!client) {
    retire(std::move(runtime));
    return finish(std::move(log_guard), std::move(crash), hub::make_error(client.error()));
  }

  // The port is claimed and answered before the window: a second start that
  // comes before the first frame, however late that is, hands over to us.
  auto guard = hub::claim_single_instance();
  if (guard.kind == hub::InstanceGuardOutcome::HandedOver) {
    client.value().reset();
    retire(std::move(runtime));
    return finish(std::move(log_guard), std::move(crash), {});
  }

#ifdef HUB_TEST_OVERRIDES
  hold_window_for_tests();
#endif
  const hub::Settings settings = hub::load_settings();
  const bool start_hidden = hub::has_background_flag(argc, argv) && settings.background_mode;

  auto windowing = hub::check_windowing();
  if (!windowing.ok()) {
    client.value().reset();
    retire(std::move(runtime));
    return finish(std::move(log_guard), std::move(crash), hub::make_error(windowing.error()));
  }

  hub::Result<void> outcome;
  {
    // A widget application only in background mode (read once, here): the
    // tray's menu is a widget, and nothing else is. Setting widgets up (their
    // style, palettes and fonts) would otherwise come before the first frame
    // for nothing. The window looks the same.
    const std::unique_ptr<QGuiApplication> app = settings.background_mode
                                                     ? std::make_unique<QApplication>(argc, argv)
                                                     : std::make_unique<QGuiApplication>(argc, argv);
    // Qt's own connection to the display is up: the probe's may go.
    windowing.value().reset();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setApplicationName(QStringLiteral("Vantrel Hub"));
    outcome = hub::run_window({runtime, client.value(), guard.requests, start_hidden, settings});
    retire(std::move(runtime));
    client.value().reset();
  }
  return finish(std::move(log_guard), std::move(crash), outcome);
}
