#pragma once
// Structured logging: one filter, then the crash-report forwarder, standard
// output and the daily log file (through a bounded queue and a writer thread).
#include <fmt/core.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view shell_target = "VantrelHub";

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
};

// "target=level" directives; the most specific (longest) matching target wins.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter from the environment variable, falling back to "info".
  static Filter from_env();
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;
  Level max_ = Level::Off;
};

inline constexpr const char* filter_env_var = "VANTREL_HUB_LOG";

// Formats one line (without the line break). `colour` adds terminal escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colour);

// "hub.log.YYYY-MM-DD" for the UTC date of `time`.
std::string file_name_for(std::chrono::system_clock::time_point time);

using Forwarder = std::function<void(const Event&)>;

// Owns the log writer thread; destroying it writes out what is queued.
class WriterGuard {
 public:
  struct Impl;
  explicit WriterGuard(std::shared_ptr<Impl> impl);
  ~WriterGuard();
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

// Installs the process-wide pipeline. Returns the writer guard when the log
// file could be opened, and then writes the first log line.
std::unique_ptr<WriterGuard> init(Forwarder forwarder = {});

// Installs a pipeline for tests: given filter and folder (none: no file).
std::unique_ptr<WriterGuard> init_with(Filter filter, std::optional<std::filesystem::path> folder, Forwarder forwarder,
                                       bool console);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message, Fields fields = {});

}  // namespace hub::log

namespace hub {

// The one report of an exception that escaped a spawned task or thread:
// the error line "<what> failed: <reason>". Every spawn uses it.
void log_escaped_exception(std::string_view what, std::exception_ptr error) noexcept;

// Runs a thread's body; an exception escaping it is logged, and the thread
// ends instead of the program.
template <class F>
void run_guarded(std::string_view what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) { log_escaped_exception(what, std::current_exception()); }
}

}  // namespace hub

#define HUB_LOG_AT(level, target, ...)                                                                    \
  do {                                                                                                    \
    if (::hub::log::enabled(level, target)) ::hub::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define HUB_ERROR(target, ...) HUB_LOG_AT(::hub::log::Level::Error, target, __VA_ARGS__)
#define HUB_WARN(target, ...) HUB_LOG_AT(::hub::log::Level::Warn, target, __VA_ARGS__)
#define HUB_INFO(target, ...) HUB_LOG_AT(::hub::log::Level::Info, target, __VA_ARGS__)
#define HUB_DEBUG(target, ...) HUB_LOG_AT(::hub::log::Level::Debug, target, __VA_ARGS__)
#define HUB_TRACE(target, ...) HUB_LOG_AT(::hub::log::Level::Trace, target, __VA_ARGS__)
