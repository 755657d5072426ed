#pragma once
// Captures the log lines a test makes through the program's own pipeline.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/logging.h"

namespace hub::test {

class LogCapture {
 public:
  explicit LogCapture(log::Filter filter = log::Filter::info()) {
    guard_ = log::init_with(
        filter, std::nullopt,
        [this](const log::Event& e) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(level_name(e.level)) + " " + std::string(e.message));
        },
        false);
  }
  // "LEVEL message" lines since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  static const char* level_name(log::Level level) {
    switch (level) {
      case log::Level::Error: return "ERROR";
      case log::Level::Warn: return "WARN";
      case log::Level::Info: return "INFO";
      case log::Level::Debug: return "DEBUG";
      default: return "TRACE";
    }
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<log::WriterGuard> guard_;
};

}  // namespace hub::test
