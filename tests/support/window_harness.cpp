#include "window_harness.h"

#include <QCoreApplication>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "window/window_events.h"
#include "window/window_message.h"

namespace hub::test {

WindowHarness::WindowHarness(bool with_window) {
  if (with_window) {
    auto built = MainWindow::create();
    if (built.ok()) window = std::move(built.value());
  }
  install_window_dispatcher(dispatcher.get());
  ctx = HubContext::create(std::make_shared<TaskRuntime>(), HttpClient::create(HttpClient::default_settings()).value(),
                           window_events(WindowHandle{std::this_thread::get_id(), window}));
}

WindowHarness::~WindowHarness() {
  remove_window_dispatcher();
  ctx.runtime->shutdown();
  // As the program does at its end: tasks that did not finish are abandoned,
  // still holding the runtime, which stays for the rest of the process.
  static auto* retired = new std::vector<RuntimeHandle>;
  retired->push_back(ctx.runtime);
  dispatcher.reset();
}

bool WindowHarness::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QCoreApplication::processEvents();  // what the task posted last
  return true;
}

bool WindowHarness::run(Task<void> task, std::chrono::seconds limit) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx.runtime->executor(), std::move(task), [finished](std::exception_ptr) { *finished = true; });
  return pump_until([finished] { return finished->load(); }, limit);
}

}  // namespace hub::test
