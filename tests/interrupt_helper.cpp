// Stands for the program in the tests of interrupted work: runs one install
// or one collection of logs as the program does, and on SIGTERM quits through
// the program's own quit signals and shutdown (app/shutdown.h), without a
// window. It holds still at a chosen step
// until the test lets it go through a named pipe, so that each signal lands
// where the test wants it:
//   interrupt_helper install URL SIGNATURE [TYPE]
//   interrupt_helper collect
//   interrupt_helper children   (starts `sleep 60` as a tool and as what
//                                `open` starts, logs "<pid> owned" and
//                                "<pid> detached", and waits)
// With HELPER_WINDOW set it also shows the program's window and tray icon
// (background mode on), which its shutdown then takes off the screen.
// Its log goes to stderr, or to the file HELPER_LOG names.
// Environment: HOLD_AT ("swap": after the installed bundle is moved aside;
// "copy": at the first file copied into a collection), HOLD_FIFO, HOLD_LOG.
// The tool stand-ins hold at their own steps (see test_interrupted_work.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/quit_signals.h"
#include "app/shutdown.h"
#include "base/files.h"
#include "catalog/hub_context.h"
#include "installer/callbacks.h"
#include "installer/running_set.h"
#include "recording_events.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"
#include "support_logs/collect_logs.h"

using namespace hub;

namespace {

bool holds_at(const char* step) {
  const char* at = std::getenv("HOLD_AT");
  return at && std::strcmp(at, step) == 0;
}

// Tells the test it holds, then waits until the test writes a line to the pipe.
void hold() {
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  if (const char* log = std::getenv("HOLD_LOG")) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::string line = "held " + std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  if (const char* fifo = std::getenv("HOLD_FIFO")) {
    int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    char c;
    while (fd >= 0 && ::read(fd, &c, 1) < 0 && errno == EINTR) {}
    if (fd >= 0) ::close(fd);
  }
  // The test lets go only after its SIGTERM: the step goes on once the quit
  // has begun, as it would for a signal that came while it ran, and not
  // before (then it could end, and the work after it, before the quit).
  for (int i = 0; i < 6000 && !quitting(); ++i) ::usleep(10'000);
}

}  // namespace

// The program's renames and copies pass through here (the program's own
// code calls these names; the C library's are reached by system call).
extern "C" int rename(const char* from, const char* to) noexcept {
  int rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
  if (rc == 0 && holds_at("swap") && std::strstr(to, ".hub-old-")) hold();
  return rc;
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len,
                                   unsigned flags) noexcept {
  if (holds_at("copy")) hold();
  return ::syscall(SYS_copy_file_range, in, in_off, out, out_off, len, flags);
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  install_quit_signals();
  if (const char* log = std::getenv("HELPER_LOG"); log && *log && !std::freopen(log, "a", stderr)) return 2;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  ShutdownParts parts;
  parts.log = log::init_with(
      log::Filter::from_env(), std::nullopt,
      [](const log::Event& e) { std::fprintf(stderr, "%s\n", std::string(e.message).c_str()); }, false);

  auto events = std::make_shared<test::RecordingEvents>();
  parts.runtime = std::make_shared<TaskRuntime>();
  parts.client = HttpClient::create(HttpClient::default_settings()).value();
  const char* window_wanted = std::getenv("HELPER_WINDOW");
  const bool with_window = window_wanted && *window_wanted;
  if (with_window) parts.app = std::make_unique<QApplication>(argc, argv);
  else parts.app = std::make_unique<QCoreApplication>(argc, argv);
  if (with_window) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setApplicationName(QStringLiteral("Vantrel Hub"));
    Settings settings;
    settings.background_mode = true;
    settings.start_at_login = false;
    auto window = start_window({parts.runtime, parts.client, nullptr, false, settings});
    if (!window.ok()) return 4;
    parts.window = std::move(window.value());
  }
  HubContext ctx = HubContext::create(parts.runtime, parts.client, test::recorded(events));
  AppRecord example;
  example.id = "example";
  example.name = "Example";
  example.bundle_name = "Example.app";
  ctx.catalog->records = {example};

  std::function<bool()> ended;
  if (mode == "children") {
    std::string lines;
    for (ChildKind kind : {ChildKind::Owned, ChildKind::Detached}) {
      auto pid = spawn_child("sleep", {"60"}, true, -1, -1, {}, kind);
      if (!pid.ok()) return 3;
      lines += std::to_string(*pid) + (kind == ChildKind::Owned ? " owned\n" : " detached\n");
    }
    if (const char* log = std::getenv("HOLD_LOG"); log && !write_file_atomically(log, lines, Sync::Cache)) return 3;
    ended = [] { return false; };
  } else if (mode == "install" && argc >= 4) {
    FeedEntry release;
    release.version = "2.0";
    release.url = argv[2];
    release.ed_signature = std::string(argv[3]);
    if (argc >= 5) release.type = std::string(argv[4]);
    ctx.feeds->entries["example"] = release;
    on_install_app(ctx, "example");
    ended = [events] {
      auto last = events->last_transfer().what;
      return !running_installs().contains("example") && (last == "installed" || last == "install_failed");
    };
  } else if (mode == "collect") {
    on_collect_logs(SupportLogsContext{parts.runtime, ctx.catalog, ctx.feeds, ctx.logs_busy, events});
    ended = [events] {
      for (const auto& e : events->support_logs())
        if (e.what == "collecting_finished") return true;
      return false;
    };
  } else {
    return 2;
  }

  // Until the work ends or a SIGTERM comes (the program's watcher quits the loop).
  bool quit = true;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!ended()) return;
    quit = false;
    QCoreApplication::quit();
  });
  watch.start(5);
  {
    // The window, when there is one, has the program's own.
    std::unique_ptr<QuitSignalWatcher> quit_signals;
    if (!with_window) quit_signals = std::make_unique<QuitSignalWatcher>();
    QCoreApplication::exec();
  }
  watch.stop();
  ctx = HubContext{};
  std::fprintf(stdout, "%s\n", quit ? "quit" : "ended");
  std::fflush(stdout);
  return shut_down(std::move(parts), {});
}
