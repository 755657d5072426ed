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
//   crash_helper <dsn> null_call | bad_jump: a call through a null function
//     pointer, a jump to an unmapped address
//   crash_helper <dsn> on_threads <how> <kind> [<how> <kind>]: each kind fails
//     on a thread of its own, all at the same moment; <how> is worker (a
//     std::thread) or foreign (a plain pthread_create in a library); the kinds
//     are null, abort, throw, overflow, null_call and bad_jump
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash/client.h"
#include "crash/crash_report.h"
#include "runtime/logging.h"

extern "C" int crash_threads_run(void (*fn)(void*), void* arg);

// Read through a volatile so the compiler cannot prove the store faults.
int* volatile null_target = nullptr;

// The fault is the point: keep the sanitizer build from stopping it first.
__attribute__((noinline, no_sanitize("undefined"))) void helper_dereference_null() { *null_target = 1; }

__attribute__((noinline)) void helper_abort() { std::abort(); }

__attribute__((noinline)) void helper_raise_segv() { raise(SIGSEGV); }

__attribute__((noinline)) void helper_throw() { throw std::runtime_error("helper gave up"); }

void (*volatile null_function)() = nullptr;

__attribute__((noinline)) void helper_call_null() {
  null_function();
  // Not a tail call: the caller's frame stays on the stack.
  null_target = nullptr;
}

__attribute__((noinline)) void helper_bad_jump() {
#if defined(__x86_64__)
  asm volatile("jmp *%0" : : "r"(std::uintptr_t{0x10000}));
#else
  reinterpret_cast<void (*)()>(std::uintptr_t{0x10000})();
#endif
}

volatile bool keep_recursing = true;

// Each level keeps a little of the stack, until there is none.
__attribute__((noinline)) int helper_overflow(int depth) {
  volatile char pad[4096];
  pad[depth % sizeof pad] = static_cast<char>(depth);
  if (keep_recursing) return helper_overflow(depth + 1) + pad[0];
  return pad[0];
}

void fail_as(const std::string& kind) {
  if (kind == "null") helper_dereference_null();
  else if (kind == "abort") helper_abort();
  else if (kind == "overflow") (void)helper_overflow(0);
  else if (kind == "null_call") helper_call_null();
  else if (kind == "bad_jump") helper_bad_jump();
  else helper_throw();
}

// Both threads spin until the other is ready too, then fail at once.
[[noreturn]] void fail_together(const std::string& first, const std::string& second) {
  std::atomic<int> ready{0};
  auto fail = [&](const std::string& kind) {
    ready.fetch_add(1);
    while (ready.load() < 2) {}
    fail_as(kind);
  };
  std::thread other([&] { fail(second); });
  fail(first);
  other.join();
  std::abort();
}

// Each of `kinds` fails on a thread of its own (made as `how` says), once
// all of them are ready.
std::atomic<int> threads_ready{0};
int threads_wanted = 0;

void fail_when_all_ready(void* kind) {
  threads_ready.fetch_add(1);
  while (threads_ready.load() < threads_wanted) {}
  fail_as(*static_cast<const std::string*>(kind));
}

[[noreturn]] void fail_on_threads(const std::vector<std::pair<std::string, std::string>>& kinds) {
  threads_wanted = static_cast<int>(kinds.size());
  std::vector<std::thread> threads;
  for (const auto& [how, kind] : kinds) {
    void* arg = const_cast<std::string*>(&kind);
    if (how == "foreign") threads.emplace_back([arg] { crash_threads_run(fail_when_all_ready, arg); });
    else threads.emplace_back([arg] { fail_when_all_ready(arg); });
  }
  for (auto& t : threads) t.join();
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
  } else if (mode == "on_threads" && argc >= 5 && argc % 2 == 1) {
    std::vector<std::pair<std::string, std::string>> kinds;
    for (int i = 3; i + 1 < argc; i += 2) kinds.emplace_back(argv[i], argv[i + 1]);
    fail_on_threads(kinds);
  } else if (mode == "null_call") {
    helper_call_null();
  } else if (mode == "bad_jump") {
    helper_bad_jump();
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
