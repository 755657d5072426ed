/*
 * Routes each log entry through a process-wide pipeline: a filter decides whether an entry at a
 * given level and target is kept, then it goes to an optional forwarder, to standard output, and
 * to a daily file in UTC. The file is written by a detached thread. Callers only queue formatted
 * lines, and the thread writes them in batches outside the lock. A later init publishes a new
 * pipeline atomically, but the old one is never freed, because a logging thread may still be
 * reading it. The guard returned by init asks the writer to drain and close, waiting at most about
 * a second.
 */
#include "runtime/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "config/build_config.h"

namespace hub::log {
namespace {

// Cap on lines waiting for the file writer; once reached, push discards new lines until the writer
// takes the batch.
constexpr size_t queue_limit = 128000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case-insensitive, and each level also has a digit from 0 for off to 5 for trace; any other word
// makes the whole filter text invalid.
std::optional<Level> parse_level(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "off" || lower == "0") return Level::Off;
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "trace" || lower == "5") return Level::Trace;
  return std::nullopt;
}

// Target names allow letters, digits and `_ : - .`, so "hub::net" or "net.http" pass, but an empty
// name or one with a space fails.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// Names are padded to five characters so the target column lines up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "  OFF";
  }
}

// Trace, and anything not listed, falls to the default colour.
const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

std::tm utc_tm(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

// ---- filter ---------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  // One bad piece rejects the whole text rather than being skipped. Empty pieces such as in
  // "info,,warn" or a trailing comma are ignored.
  Filter f;
  size_t start = 0;
  // The `<=` lets empty text run once and yield no directives, which ends as nullopt below.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      Directive d;
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        auto target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Example: "warn,net=debug" sorts to [net=debug, warn]. A "net::http" entry then meets "net"
  // first, and any other target falls to the bare "warn", whose empty target matches everything.
  if (f.directives_.empty()) return std::nullopt;
  // Longest target first, so the first match is the most specific one.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // `max_` is the most verbose level of any directive, which lets enabled reject most entries
  // without scanning.
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

// "info" always parses, so the dereference cannot meet nullopt.
Filter Filter::info() { return *parse("info"); }

Filter Filter::from_env() {
  const char* value = std::getenv(filter_env_var);
  // An unset, non-UTF-8 or unparsable variable all fall back to info, never to silence.
  if (!value || !is_valid_utf8(value)) return info();
  if (auto f = parse(value)) return *f;
  return info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level > max_) return false;
  for (const auto& d : directives_) {
    // A directive matches when its target is a plain string prefix of the entry's target, and only
    // the first match, the longest, decides.
    if (d.target.empty() || target.substr(0, d.target.size()) == d.target) return level <= d.level;
  }
  return false;
}

// ---- line format ----------------------------------------------------------

namespace {

// A text inside one entry (a command's several lines of standard error, say)
// keeps the entry on one line: its line breaks are written as "\n" and "\r".
void append_on_one_line(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colour) {
  auto tm = utc_tm(time);
  // The remainder is negative for times before the epoch, so it is moved back into 0 to 999999.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    // The level is coloured, then the target is dimmed. Each is followed by a reset so the message
    // keeps the terminal's own style.
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  append_on_one_line(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_on_one_line(line, f.value);
  }
  return line;
}

std::string file_name_for(std::chrono::system_clock::time_point time) {
  auto tm = utc_tm(time);
  return fmt::format("hub.log.{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---- file writer ----------------------------------------------------------

struct WriterGuard::Impl {
  std::filesystem::path folder;
  std::timed_mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable_any finished_cv;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue;
  bool stop = false;
  bool finished = false;
  FILE* file = nullptr;
  std::string file_name;
  std::string failed_name;

  bool open(const std::string& name) {
    // "a" appends to the day's file across restarts. The "e" flag is glibc's close-on-exec, so
    // launched commands do not inherit the descriptor.
    FILE* f = std::fopen((folder / name).c_str(), "ae");
    if (!f) return false;
    // The old file is closed only after the new one opens, so a failed open leaves the previous
    // day's file in use.
    if (file) std::fclose(file);
    file = f;
    file_name = name;
    return true;
  }

  void write_line(std::chrono::system_clock::time_point time, const std::string& line) {
    std::string name = file_name_for(time);
    if (name != file_name && name != failed_name) {
      if (!open(name)) {
        std::error_code ec(errno, std::generic_category());
        std::fprintf(stderr, "Couldn't create writer for logs: %s\n", ec.message().c_str());
        // The failed name is remembered so that the error is printed once, not for every line of
        // that day. A new day's name tries again.
        failed_name = name;
      }
    }
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // The loop leaves only when the queue is empty and stop is set, so lines queued before the
      // stop are still written.
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty() && stop) break;
      // The whole queue is taken at once and written with the lock released, so push never waits
      // on disk. The file is flushed once per batch.
      auto batch = std::move(queue);
      queue.clear();
      lock.unlock();
      for (const auto& [time, line] : batch) write_line(time, line);
      if (file) std::fflush(file);
      lock.lock();
    }
    if (file) std::fclose(file);
    file = nullptr;
    finished = true;
    finished_cv.notify_all();
  }

  void push(std::chrono::system_clock::time_point time, std::string line) {
    {
      std::lock_guard lock(mutex);
      if (stop || queue.size() >= queue_limit) return;  // full: the newest line is dropped
      queue.emplace_back(time, std::move(line));
    }
    wake.notify_one();
  }
};

WriterGuard::WriterGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WriterGuard::~WriterGuard() {
  using namespace std::chrono_literals;
  std::unique_lock lock(impl_->mutex, std::defer_lock);
  // If the lock cannot be had in 100 ms, the guard gives up without stopping the writer. The
  // thread's own shared_ptr keeps Impl alive.
  if (!lock.try_lock_for(100ms)) return;  // the writer thread keeps its own reference
  impl_->stop = true;
  impl_->wake.notify_all();
  // `finished` is set under the lock after the file is closed, so a return within the second means
  // every queued line reached the file.
  impl_->finished_cv.wait_for(lock, 1s, [&] { return impl_->finished; });
}

// ---- pipeline -------------------------------------------------------------

namespace {

struct Pipeline {
  Filter filter;
  Forwarder forwarder;
  bool console = true;
  bool colour = true;
  std::shared_ptr<WriterGuard::Impl> writer;
  Pipeline* replaced = nullptr;
};

// Replaced pipelines are kept alive, each reachable from its successor:
// a logging thread may still read one.
std::atomic<Pipeline*> g_pipeline{nullptr};
std::mutex g_stdout_mutex;

}  // namespace

std::unique_ptr<WriterGuard> init_with(Filter filter, std::optional<std::filesystem::path> folder, Forwarder forwarder,
                                       bool console) {
  // The fields are filter, forwarder, console, colour and no predecessor. Colour is settled just
  // below.
  auto* p = new Pipeline{std::move(filter), std::move(forwarder), console, true, nullptr};
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set and non-empty.
  p->colour = !(no_color && *no_color);
  std::unique_ptr<WriterGuard> guard;
  if (folder) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (!ec && std::filesystem::is_directory(*folder, ec)) {
      auto impl = std::make_shared<WriterGuard::Impl>();
      impl->folder = *folder;
      // A writer exists only if the first file opens. Otherwise the guard stays null and entries
      // go only to the forwarder and the console.
      if (impl->open(file_name_for(std::chrono::system_clock::now()))) {
        std::thread([impl] { run_guarded("log writer", [&] { impl->run(); }); }).detach();
        p->writer = impl;
        guard = std::make_unique<WriterGuard>(impl);
      }
    }
  }
  // The acq_rel exchange publishes the filled-in pipeline to the acquire loads in enabled and
  // write. The previous pipeline is chained through `replaced` rather than deleted.
  p->replaced = g_pipeline.exchange(p, std::memory_order_acq_rel);
  return guard;
}

std::unique_ptr<WriterGuard> init(Forwarder forwarder) {
  auto folder = logs_dir();
  auto guard = init_with(Filter::from_env(), folder, std::move(forwarder), true);
  // A guard exists only when `folder` held a path, so `folder->` is reached only in that case.
  if (guard) HUB_INFO(shell_target, "Vantrel Hub {} starting; logs at {}", config::version, folder->string());
  return guard;
}

bool enabled(Level level, std::string_view target) {
  auto* p = g_pipeline.load(std::memory_order_acquire);
  return p && p->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string message, Fields fields) {
  auto* p = g_pipeline.load(std::memory_order_acquire);
  // Before the first init there is no pipeline, and entries are dropped.
  if (!p || !p->filter.enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  if (p->forwarder) p->forwarder(Event{now, level, target, message, fields});
  if (p->console) {
    std::string line = format_line(now, level, target, message, fields, p->colour);
    line += '\n';
    // The mutex keeps console lines from different threads from interleaving. The line is built
    // before the lock is taken.
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The file gets its own line without colour escapes.
  if (p->writer) p->writer->push(now, format_line(now, level, target, message, fields, false));
}

}  // namespace hub::log

namespace hub {

void log_escaped_exception(std::string_view what, std::exception_ptr error) noexcept {
  if (!error) return;
  // The outer try catches any throw from the logging call itself, since this function is noexcept.
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) { HUB_ERROR(log::shell_target, "{} failed: {}", what, e.what()); } catch (...) {
      HUB_ERROR(log::shell_target, "{} failed", what);
    }
  } catch (...) {
    // Nothing more can be said when the log line itself cannot be made.
  }
}

}  // namespace hub
