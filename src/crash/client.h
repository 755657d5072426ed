#pragma once
// The crash-report client: breadcrumbs, the queue of events, and the thread
// that sends them to the service on a connection of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crash/crash_report.h"
#include "crash/envelope.h"
#include "runtime/curl_library.h"
#include "runtime/logging.h"

namespace hub::crash {

inline constexpr auto flush_limit = std::chrono::seconds(2);

struct Breadcrumb {
  double timestamp;
  std::string category;
  std::string message;
  log::Fields fields;
};

struct Job {
  std::optional<json> event;                  // completed by the sending thread
  std::string body;                           // a complete envelope, when there is no event
  std::optional<std::filesystem::path> file;  // removed once the service has taken or refused it
};

// What the service made of one envelope.
enum class Outcome {
  Delivered,
  Refused,      // a 4xx other than 429: sending it again would not help
  RateLimited,  // 429, or a rate-limit header that covers events
  Failed,       // no answer, or a server error: worth another try
};

// How long events must not be sent after a reply with `status` and these
// headers; nothing when they may. The service's X-Sentry-Rate-Limits names
// limits per category ("<seconds>:<cat>;<cat>:<scope>…", no categories: all);
// a 429 without one that covers events waits Retry-After seconds, else 60.
std::optional<std::chrono::seconds> event_rate_limit(long status, const std::optional<std::string>& retry_after,
                                                     const std::optional<std::string>& rate_limits);

struct Client : std::enable_shared_from_this<Client> {
  Dsn dsn;
  std::string release;
  std::string environment;
  json contexts;
  std::string auth_header;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Breadcrumb> breadcrumbs;
  std::deque<Job> queue;
  bool busy = false;
  bool stopped = false;
  std::chrono::steady_clock::time_point limited_until{};  // nothing is sent before this
  std::uint64_t overflowed = 0;                           // events dropped from a full queue, not yet reported

  // The breadcrumbs as the service wants them.
  json breadcrumb_values();
  // An event with the fields every event carries.
  json base_event(double timestamp, const char* level);
  // Queues `job` for the sending thread; dropped when the queue is full.
  bool enqueue(Job job);
  // Info lines become breadcrumbs, warnings and errors events.
  void forward(const log::Event& e);

  // For a failing thread, which may itself hold the lock: gives up after a
  // second instead of waiting for ever.
  bool try_enqueue(Job job);

  // True when, within `limit`, everything queued has been handed to the
  // service, dropped after its tries, or is held back by a rate limit (saved
  // reports stay on disk for the next start).
  bool flush(std::chrono::milliseconds limit);

  void stop();

  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
  // One try at sending `body`; a rate limit the reply names is stored.
  Outcome post(const CurlApi& api, CURL* curl, const std::string& body);
  // The sending thread.
  void run();
};

extern std::shared_ptr<Client> g_client;  // set once by init, on the main thread

}  // namespace hub::crash
