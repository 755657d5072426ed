#pragma once
// The crash-report client: breadcrumbs, the queue of events, and the thread
// that sends them to the service on a connection of its own.

#include <algorithm>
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
#include <string_view>

#include "crash/dsn.h"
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
  int failures = 0;                           // tries that got no answer or a server error
  // No event, body or file: an envelope of only the client report, made when
  // it goes out.
  bool is_event() const { return event || !body.empty() || file; }
};

// What the service made of one envelope.
enum class Outcome {
  Delivered,
  Refused,      // a 4xx other than 429: sending it again would not help
  RateLimited,  // 429, or a rate-limit header that covers events
  Failed,       // no answer, or a server error: worth another try
};

// The client's time and its waits: the real clock, unless a test puts in one
// of its own to see what the client waits for without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // For the service's dates (Retry-After may name one).
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Waits on `cv` with `lock` held until `until`, or until notified.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::steady_clock::time_point until) = 0;
};
std::shared_ptr<Clock> real_clock();

// Waits the service names are capped at a day; one of 0 or less, or one that
// does not read, is the default of 60 s; none is under a second.
inline constexpr auto longest_wait = std::chrono::seconds(24 * 60 * 60);
inline constexpr auto default_wait = std::chrono::seconds(60);

// How long events must not be sent after a reply with `status` and these
// headers; nothing when they may. The service's X-Sentry-Rate-Limits names
// limits per category ("<seconds>:<cat>;<cat>:<scope>…", no categories: all)
// and, when present, alone decides: one naming only other categories holds
// back no event. Only a 429 without it waits Retry-After (seconds, or an HTTP
// date, against `now`), else the default.
std::optional<std::chrono::seconds> event_rate_limit(long status, const std::optional<std::string>& retry_after,
                                                     const std::optional<std::string>& rate_limits,
                                                     std::chrono::system_clock::time_point now);

// The pause after the n-th failure in a row (from 1): 1 s, doubling up to 5 minutes.
std::chrono::seconds backoff_after(int failures);

// Sending tries of an event of this run before it is dropped (a saved report
// is tried until the program ends, and at the next start again).
inline constexpr int event_tries = 3;

// The client: its state and its lock are its own. Any thread may queue
// events and breadcrumbs; run() is the sending thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Settings {
    Dsn dsn;
    std::string release;
    std::string environment;
    json contexts;
    std::string auth_header;
    std::shared_ptr<Clock> clock = real_clock();
    std::chrono::milliseconds request_timeout{15000};
    // Where counts of dropped events not yet delivered wait for the next start.
    std::optional<std::filesystem::path> discarded_file;
  };
  explicit Client(Settings settings);

  const std::string& release() const { return s_.release; }
  const std::string& environment() const { return s_.environment; }

  // An event with the fields every event carries.
  json base_event(double timestamp, const char* level) const;
  // The breadcrumbs as the service wants them; nothing when the lock is
  // held elsewhere (a failing thread may hold it itself).
  std::optional<json> try_breadcrumb_values();

  // Queues `job` for the sending thread; dropped (and counted) when the queue
  // is full or a rate limit holds.
  bool enqueue(Job job);
  // Info lines become breadcrumbs, warnings and errors events.
  void forward(const log::Event& e);
  // For a failing thread, which may itself hold the lock: gives up after a
  // second instead of waiting for ever.
  bool try_enqueue(Job job);
  // Counts events dropped before they were queued.
  void count_dropped(DropReason reason, std::uint64_t n = 1);

  // Whether anything waits to go out: a job, one being sent, or counts.
  bool has_pending();
  // Nothing is sent before this.
  std::chrono::steady_clock::time_point next_send_time();

  // True when, within `limit`, everything queued has been handed to the
  // service, dropped after its tries, or is held back past the limit by a
  // rate limit or a back-off (saved reports stay on disk for the next start).
  bool flush(std::chrono::milliseconds limit);

  // Adds the counts saved by an earlier run.
  void load_discarded();
  // Writes the counts not yet delivered beside the saved reports (removes the
  // file when there are none).
  void save_discarded();
  // Shutdown: sends what is pending (with the counts of dropped events)
  // within `limit`, then stops; what is still queued is counted as dropped,
  // and counts not delivered are saved for the next start.
  void close(std::chrono::milliseconds limit);
  void stop();

  // The sending thread.
  void run();

 private:
  json breadcrumb_values_locked() const;
  bool push_job_locked(Job&& job);
  std::chrono::steady_clock::time_point next_send_time_locked() const {
    return std::max(limited_until_, backoff_until_);
  }
  void count_dropped_locked(DropReason reason, std::uint64_t n = 1) { discarded_[wire_name(reason)] += n; }
  // One try at sending `body`; a rate limit the reply names is stored.
  Outcome post(const CurlApi& api, CURL* curl, const std::string& body, long& status);

  const Settings s_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool busy_with_event_ = false;  // the job being sent is an event of this run
  bool stopped_ = false;
  std::chrono::steady_clock::time_point limited_until_{};  // the service's rate limit
  std::chrono::steady_clock::time_point backoff_until_{};  // after failures: no answer, a server error
  int failures_ = 0;                                       // in a row, until one is delivered
  Discarded discarded_;                                    // not yet delivered to the service
};

extern std::shared_ptr<Client> g_client;  // set once by init, on the main thread

}  // namespace hub::crash
