#include "app/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "announce/notifications.h"
#include "runtime/curl_library.h"
#include "runtime/quitting.h"
#include "runtime/runtime.h"
#include "window/tray.h"

namespace hub {
namespace {

// The runtime outlives its last task: a blocking job that is still running
// when the program ends may post back to it. (With a worker abandoned, the
// process ends before the exit handlers would destroy it.)
bool retire(RuntimeHandle runtime) {
  if (!runtime) return true;
  const bool ended = runtime->shutdown(runtime_stop_limit);
  static RuntimeHandle keep;
  keep = std::move(runtime);
  return ended;
}

}  // namespace

int shut_down(ShutdownParts p, const Result<void>& outcome) {
  bool all_ended = true;
  // 1. Off the screen first: nothing the user sees stays frozen while the
  //    work winds down.
  if (p.window) p.window->leave_screen();
  // 2. No task starts another step or child from here on; the children that
  //    run are ended, and installs and collections remove what they made.
  all_ended &= wind_down_tasks(tidy_up_limit);
  // 3. Notification threads talk to the bus through Qt: they are done (or
  //    abandoned) before the application object and Qt's statics go.
  all_ended &= announce::stop_notification_threads(announce::notification_stop_limit);
  // 4. The window timer, the tray item, the context and the window.
  p.window.reset();
  // 5. The task runtime, then the client and the application object.
  all_ended &= retire(std::move(p.runtime));
  p.client.reset();
  p.app.reset();
  all_ended &= !tray_thread_abandoned();
  // 6. The log file gets every buffered line (the writer's own limits).
  p.log.reset();
  // 7. Pending crash reports, which may still load libcurl to go out.
  if (p.crash) p.crash->close();
  // 8. Nothing starts loading libcurl from now on: its set-up must not run
  //    beside the exit handlers.
  drop_curl_library();

  int status = 0;
  if (!outcome.ok()) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    status = 1;
  }
  if (!all_ended) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace hub
