#pragma once
// The program's end: one ordered list, each wait with a named limit, run
// once after the window's event loop (or after an early end of start-up)
// with whatever start-up had made by then.
#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "app/startup.h"
#include "base/result.h"
#include "crash/crash_report.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/task.h"

namespace hub {

// How long the task workers are given to leave the step they are in (a
// reader of a large body, say) once the runtime stops; past it they are
// abandoned.
inline constexpr std::chrono::seconds runtime_stop_limit{1};

// What the shutdown takes down; any part may be missing.
struct ShutdownParts {
  std::unique_ptr<crash::Guard> crash;
  std::unique_ptr<log::WriterGuard> log;
  RuntimeHandle runtime;
  HttpClientHandle client;
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<RunningWindow> window;
};

// Takes everything down in order and gives the exit status: 0, or 1 with
// "Error: {}" on standard error when `outcome` is an error. When a thread had
// to be abandoned (a reader, a bus call), the process ends here with that
// status, its exit handlers not run: they would wait for the thread or pull
// its state from under it.
int shut_down(ShutdownParts parts, const Result<void>& outcome);

}  // namespace hub
