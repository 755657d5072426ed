#pragma once
// "Collect logs": one collection at a time builds the support archive and
// tells the window how it went through SupportLogEvents.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace hub {

struct SharedCatalog;
struct SharedFeeds;

// What a collection tells the outside. Called from the task runtime.
struct SupportLogEvents {
  virtual ~SupportLogEvents() = default;
  // A collection began: the collect-logs control is busy, the toast shows `message`.
  virtual void on_collecting_started(std::string message) = 0;
  // It ended: the control is free again, the toast shows `message`.
  virtual void on_collecting_finished(std::string message) = 0;
  // `message` was shown long enough: it goes unless something replaced it.
  virtual void on_message_expired(std::string message) = 0;
};

// The shared state a collection uses; every copy shares it.
struct SupportLogsContext {
  RuntimeHandle runtime;
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<SharedFeeds> feeds;
  std::shared_ptr<std::atomic<bool>> busy;  // true while a collection runs
  std::shared_ptr<SupportLogEvents> events;
  std::chrono::steady_clock::duration message_lifetime = std::chrono::seconds(30);
};

// One application's line of the summary; nothing: "—".
struct SummaryApp {
  std::string name;
  std::optional<std::string> installed;  // empty text: "(version unknown)"
  std::optional<std::string> latest;
};

struct SummaryFacts {
  std::string collected;  // "%Y-%m-%d %H:%M:%S %z"
  std::string hub_version;
  std::optional<std::string> os_version;  // from sw_vers; nothing: "macos <arch>"
  std::optional<std::string> machine;
  std::vector<SummaryApp> apps;
};

// The processor architecture the program was built for ("x86_64").
const char* build_architecture();

// The text that heads "summary.txt".
std::string summary_text(const SummaryFacts& facts);

// The collection task: ends at once when one is already running.
Task<void> collect_support_logs(SupportLogsContext ctx);

// Handler of the window's collect_logs callback: starts the task, returns at once.
void on_collect_logs(const SupportLogsContext& ctx);

}  // namespace hub
