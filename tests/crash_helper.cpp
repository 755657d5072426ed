// A small program for the crash-report tests: reports to the project address
// given on its command line, then logs, crashes or just sends what is pending.
//   crash_helper <dsn> log <filter> <info lines>
//   crash_helper <dsn> burst <error lines>: waits up to a minute for them to go
//   crash_helper <dsn> errors <error lines>: only the shutdown limit
//   crash_helper <dsn> null | abort | raise_segv | throw
//   crash_helper <dsn> send: sends what is pending, the client's log lines on
//     standard output
//   crash_helper <dsn> plugin <library>: loads the library and crashes in it
//   crash_helper <dsn> together <kind> <kind>: two threads fail at the same
//     moment, each with null, abort or throw
//   crash_helper <dsn> big_warning <bytes>: a warning with a message that long
//   crash_helper <dsn> big_crumbs <count> <bytes>: info lines that long, then
//     an uncaught exception
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/client.h"
#include "crash/crash_report.h"
#include "runtime/logging.h"

// Read through a volatile so the compiler cannot prove the store faults.
int* volatile null_target = nullptr;

// The fault is the point: keep the sanitizer build from stopping it first.
__attribute__((noinline, no_sanitize("undefined"))) void helper_dereference_null() { *null_target = 1; }

__attribute__((noinline)) void helper_abort() { std::abort(); }

__attribute__((noinline)) void helper_raise_segv() { raise(SIGSEGV); }

__attribute__((noinline)) void helper_throw() { throw std::runtime_error("helper gave up"); }

// Both threads spin until the other is ready too, then fail at once.
[[noreturn]] void fail_together(const std::string& first, const std::string& second) {
  std::atomic<int> ready{0};
  auto fail = [&](const std::string& kind) {
    ready.fetch_add(1);
    while (ready.load() < 2) {}
    if (kind == "null") helper_dereference_null();
    else if (kind == "abort") helper_abort();
    else helper_throw();
  };
  std::thread other([&] { fail(second); });
  fail(first);
  other.join();
  std::abort();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[2];
  // The client's own lines on standard output, not as events, from its start.
  std::unique_ptr<hub::log::WriterGuard> console_log;
  if (mode == "send") console_log = hub::log::init_with(hub::log::Filter::info(), std::nullopt, {}, true);
  auto guard = hub::crash::init_with("4.1.2", argv[1]);
  if (mode == "log" && argc >= 5) {
    auto filter = hub::log::Filter::parse(argv[3]).value_or(hub::log::Filter::info());
    auto log_guard = hub::log::init_with(filter, std::nullopt, hub::crash::log_forwarder(), false);
    int lines = std::atoi(argv[4]);
    for (int i = 0; i < lines; ++i) HUB_INFO("VantrelHub::catalog", "step {}", i);
    HUB_DEBUG("VantrelHub::catalog", "not a breadcrumb");
    hub::log::write(hub::log::Level::Warn, "VantrelHub::manifest", "feed looked odd", {{"app", "demo"}});
  } else if (mode == "burst" && argc >= 4) {
    auto log_guard = hub::log::init_with(hub::log::Filter::info(), std::nullopt, hub::crash::log_forwarder(), false);
    int lines = std::atoi(argv[3]);
    for (int i = 0; i < lines; ++i) HUB_ERROR("VantrelHub::catalog", "burst {}", i);
    // Everything the queue took goes out, however long that takes on a busy
    // machine: the test counts sent and dropped events.
    (void)hub::crash::g_client->flush(std::chrono::seconds(60));
  } else if (mode == "errors" && argc >= 4) {
    auto log_guard = hub::log::init_with(hub::log::Filter::info(), std::nullopt, hub::crash::log_forwarder(), false);
    int lines = std::atoi(argv[3]);
    for (int i = 0; i < lines; ++i) HUB_ERROR("VantrelHub::catalog", "error {}", i);
  } else if (mode == "together" && argc >= 5) {
    fail_together(argv[3], argv[4]);
  } else if (mode == "big_warning" && argc >= 4) {
    auto log_guard = hub::log::init_with(hub::log::Filter::info(), std::nullopt, hub::crash::log_forwarder(), false);
    HUB_WARN("VantrelHub::manifest", "{}", std::string(std::strtoul(argv[3], nullptr, 10), 'w'));
    (void)hub::crash::g_client->flush(std::chrono::seconds(60));  // however busy the machine
  } else if (mode == "big_crumbs" && argc >= 5) {
    auto log_guard = hub::log::init_with(hub::log::Filter::info(), std::nullopt, hub::crash::log_forwarder(), false);
    int lines = std::atoi(argv[3]);
    for (int i = 0; i < lines; ++i)
      HUB_INFO("VantrelHub::catalog", "{} {}", i, std::string(std::strtoul(argv[4], nullptr, 10), 'b'));
    helper_throw();
  } else if (mode == "null") {
    helper_dereference_null();
  } else if (mode == "abort") {
    helper_abort();
  } else if (mode == "plugin" && argc >= 4) {
    void* plugin = dlopen(argv[3], RTLD_NOW);
    if (!plugin) return 3;
    auto fault = reinterpret_cast<void (*)()>(dlsym(plugin, "crash_plugin_fault"));
    if (!fault) return 3;
    fault();
  } else if (mode == "raise_segv") {
    helper_raise_segv();
  } else if (mode == "throw") {
    helper_throw();
  } else if (mode != "send") {
    return 2;
  }
  guard->close();
  return 0;
}
