#include "crash/client.h"

#include <array>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/http_date.h"
#include "base/text.h"
#include "crash/images.h"

namespace hub::crash {

namespace {
constexpr std::size_t max_breadcrumbs = 100;
constexpr std::size_t max_queued = 100;
constexpr auto longest_backoff = std::chrono::minutes(5);
constexpr std::size_t discarded_file_limit = 64 * 1024;

class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point until) override {
    cv.wait_until(lock, until);
  }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<Client> g_client;

Client::Client(Settings settings) : s_(std::move(settings)) {}

json Client::breadcrumb_values_locked() const {
  json values = json::array();
  for (const auto& b : breadcrumbs_) {
    json crumb = {{"timestamp", b.timestamp},
                  {"type", "default"},
                  {"category", b.category},
                  {"level", "info"},
                  {"message", b.message}};
    if (!b.fields.empty()) {
      json data = json::object();
      for (const auto& f : b.fields) data[f.key] = f.value;
      crumb["data"] = std::move(data);
    }
    values.push_back(std::move(crumb));
  }
  return values;
}

json Client::base_event(double timestamp, const char* level) const {
  json event = {
      {"event_id", new_event_id()}, {"timestamp", timestamp},        {"platform", "native"},   {"level", level},
      {"release", s_.release},      {"environment", s_.environment}, {"contexts", s_.contexts}};
  return event;
}

std::optional<json> Client::try_breadcrumb_values() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return breadcrumb_values_locked();
}

// Queues `job`, or counts an event that cannot be. A saved report that finds
// no room stays on disk for the next start.
bool Client::push_job_locked(Job&& job) {
  if (stopped_) return false;
  if (!job.file && s_.clock->now() < limited_until_) {
    count_dropped_locked(DropReason::RateLimitBackoff);
    return false;
  }
  if (queue_.size() >= max_queued) {  // dropped rather than waiting
    if (!job.file) count_dropped_locked(DropReason::QueueOverflow);
    return false;
  }
  queue_.push_back(std::move(job));
  return true;
}

bool Client::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!push_job_locked(std::move(job))) return false;
  }
  wake_.notify_one();
  return true;
}

void Client::count_dropped(DropReason reason, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  count_dropped_locked(reason, n);
}

bool Client::has_pending() {
  std::lock_guard lock(mutex_);
  return busy_ || !queue_.empty() || !discarded_.empty();
}

std::chrono::steady_clock::time_point Client::next_send_time() {
  std::lock_guard lock(mutex_);
  return next_send_time_locked();
}

void Client::forward(const log::Event& e) {
  if (e.level == log::Level::Info) {
    Breadcrumb b{epoch_seconds(e.time), clean(e.target), clean(e.message), {}};
    for (const auto& f : e.fields) b.fields.push_back({clean(f.key), clean(f.value)});
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(b));
    while (breadcrumbs_.size() > max_breadcrumbs) breadcrumbs_.pop_front();
    return;
  }
  if (e.level != log::Level::Warn && e.level != log::Level::Error) return;
  json event = base_event(epoch_seconds(e.time), level_name(e.level));
  event["logger"] = clean(e.target);
  event["logentry"] = {{"formatted", clean(e.message)}};
  if (!e.fields.empty()) {
    json extra = json::object();
    for (const auto& f : e.fields) extra[clean(f.key)] = clean(f.value);
    event["extra"] = std::move(extra);
  }
  {
    std::lock_guard lock(mutex_);
    if (!breadcrumbs_.empty()) event["breadcrumbs"] = {{"values", breadcrumb_values_locked()}};
  }
  enqueue({std::move(event), {}, std::nullopt});
}

bool Client::try_enqueue(Job job) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!push_job_locked(std::move(job))) return false;
      lock.unlock();
      wake_.notify_one();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Client::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = s_.clock->now() + limit;
  return idle_.wait_for(lock, limit, [&] { return !busy_ && (queue_.empty() || next_send_time_locked() >= deadline); });
}

void Client::load_discarded() {
  if (!s_.discarded_file) return;
  // Only a file this program wrote: never through a link.
  auto read = read_whole_file(*s_.discarded_file, discarded_file_limit, Links::NoFollow);
  if (!read) return;
  json counts = json::parse(read.value(), nullptr, false);
  if (!counts.is_object()) return;
  std::lock_guard lock(mutex_);
  for (const auto& [reason, quantity] : counts.items())
    if (quantity.is_number_unsigned() && reason.size() <= 64 && is_valid_utf8(reason))
      discarded_[reason] += quantity.get<std::uint64_t>();
}

namespace {

// Under the client's lock, so that a delivery cannot remove the file between
// the counts being taken and written.
void write_discarded(const std::filesystem::path& file, const Discarded& counts) {
  std::error_code ec;
  if (counts.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  json out = json::object();
  for (const auto& [reason, quantity] : counts) out[reason] = quantity;
  (void)write_file_atomically(file, out.dump());
}

}  // namespace

void Client::save_discarded() {
  std::lock_guard lock(mutex_);
  if (s_.discarded_file) write_discarded(*s_.discarded_file, discarded_);
}

void Client::close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    // The counts go out even when no event follows them.
    if (!stopped_ && !discarded_.empty() && s_.clock->now() >= next_send_time_locked()) queue_.push_back(Job{});
  }
  wake_.notify_one();
  (void)flush(limit);
  stop();
}

void Client::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Events of this run still queued, or on their way, end with the process.
    std::uint64_t abandoned = busy_with_event_ ? 1 : 0;
    for (const auto& job : queue_)
      if (job.is_event() && !job.file) ++abandoned;
    if (abandoned > 0) count_dropped_locked(DropReason::NetworkError, abandoned);
    if (s_.discarded_file) write_discarded(*s_.discarded_file, discarded_);
  }
  wake_.notify_all();
}

namespace {

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

struct Reply {
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
};

size_t read_header(char* data, size_t size, size_t n, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = ascii_lower(trim_unicode(line.substr(0, colon)));
    std::string value = trim_unicode(line.substr(colon + 1));
    if (name == "retry-after") reply.retry_after = value;
    else if (name == "x-sentry-rate-limits") reply.rate_limits = value;
  }
  return size * n;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The service's seconds ("60", "2.5", "-1"), rounded up; nothing when the
// text is no number. Any number of digits: past a day it is a day.
std::optional<std::chrono::seconds> seconds_in(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (negative) return std::chrono::seconds(0);
  whole.remove_prefix(std::min(whole.size() - 1, whole.find_first_not_of('0')));
  if (whole.size() > 6) return longest_wait;
  long long v = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (fraction.find_first_not_of('0') != std::string_view::npos) ++v;
  return std::chrono::seconds(v);
}

// A wait as the client keeps it: 0 or less is the default, at most a day.
std::chrono::seconds capped(std::chrono::seconds wait) {
  if (wait <= std::chrono::seconds(0)) return default_wait;
  return std::min(wait, std::chrono::seconds(longest_wait));
}

}  // namespace

std::optional<std::chrono::seconds> event_rate_limit(long status, const std::optional<std::string>& retry_after,
                                                     const std::optional<std::string>& rate_limits,
                                                     std::chrono::system_clock::time_point now) {
  // The header, when there is one, alone decides, category by category;
  // only without it do a 429's Retry-After or the default apply.
  if (rate_limits && !trim_unicode(*rate_limits).empty()) {
    std::optional<std::chrono::seconds> longest;
    for (auto quota : split(*rate_limits, ',')) {
      const std::string trimmed = trim_unicode(quota);
      auto fields = split(trimmed, ':');
      if (fields.size() < 2) continue;
      auto wait = seconds_in(fields[0]);
      if (!wait) continue;
      bool covers_events = fields[1].empty();
      for (auto category : split(fields[1], ';')) covers_events |= category == "error" || category == "default";
      if (covers_events && (!longest || capped(*wait) > *longest)) longest = capped(*wait);
    }
    return longest;
  }
  if (status != 429) return std::nullopt;
  if (retry_after) {
    if (auto wait = seconds_in(*retry_after)) return capped(*wait);
    // A date: from the present, in whole seconds and never early.
    if (auto date = parse_http_date(*retry_after)) return capped(*date - std::chrono::floor<std::chrono::seconds>(now));
  }
  return default_wait;
}

std::chrono::seconds backoff_after(int failures) {
  if (failures <= 1) return std::chrono::seconds(1);
  if (failures > 16) return longest_backoff;
  return std::min<std::chrono::seconds>(std::chrono::seconds(1LL << (failures - 1)), longest_backoff);
}

Outcome Client::post(const CurlApi& api, CURL* curl, const std::string& body, long& status) {
  api.easy_reset(curl);
  std::string url = s_.dsn.envelope_url();
  curl_slist* headers = nullptr;
  headers = api.slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = api.slist_append(headers, s_.auth_header.c_str());
  Reply reply;
  const long timeout_ms = static_cast<long>(s_.request_timeout.count());
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_POST, 1L);
  api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(curl, CURLOPT_USERAGENT, ("vantrel-hub/" + s_.release).c_str());
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 5000L));
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = api.easy_perform(curl);
  status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api.slist_free_all(headers);
  if (rc != CURLE_OK) return Outcome::Failed;
  // Any reply may name a limit, not only a 429.
  if (auto wait = event_rate_limit(status, reply.retry_after, reply.rate_limits, s_.clock->wall_now())) {
    std::lock_guard lock(mutex_);
    limited_until_ = std::max(limited_until_, s_.clock->now() + *wait);
  }
  // Held back, whatever the limits name: not a refusal of the report.
  if (status == 429) return Outcome::RateLimited;
  if (status >= 200 && status < 300) return Outcome::Delivered;
  // A refusal will not change on a second try; only server errors are worth one.
  if (status >= 400 && status < 500) return Outcome::Refused;
  return Outcome::Failed;
}

void Client::run() {
  // libcurl is loaded for the first report, not at start: the window's first
  // frame does not wait for it. Without it nothing is sent (saved reports stay).
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  bool loaded = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) break;
    const auto now = s_.clock->now();
    if (now < limited_until_) {
      // While limited nothing goes out: events of this run are dropped, saved
      // reports wait (and stay on disk).
      std::uint64_t dropped = 0;
      std::erase_if(queue_, [&](const Job& j) {
        if (j.file) return false;
        if (j.is_event()) ++dropped;
        return true;
      });
      if (dropped > 0) count_dropped_locked(DropReason::RateLimitBackoff, dropped);
    }
    const auto send_at = next_send_time_locked();
    if (queue_.empty() || now < send_at) {
      idle_.notify_all();
      // At least once a second, so the image table follows libraries loaded
      // in the meantime.
      auto until = now + std::chrono::seconds(1);
      if (!queue_.empty()) until = std::min(until, send_at);
      s_.clock->wait_until(lock, wake_, until);
      lock.unlock();
      refresh_image_table();
      lock.lock();
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    busy_with_event_ = job.is_event() && !job.file;
    const Discarded reported = discarded_;
    lock.unlock();
    if (job.event) {
      (*job.event)["debug_meta"] = {{"images", loaded_images()}};
      job.body = envelope_of(std::move(*job.event));
      job.event.reset();
    }
    if (!std::exchange(loaded, true)) {
      if (const Result<const CurlApi*>& library = curl_library(); library.ok()) {
        api = library.value();
        curl = api->easy_init();
      }
    }
    // A client report alone goes out only while it has counts to carry.
    const bool worth_sending = job.is_event() || !reported.empty();
    Outcome outcome = Outcome::Failed;
    long status = 0;
    if (curl && worth_sending) outcome = post(*api, curl, ready_to_send(job.body, reported), status);
    const bool answered = outcome == Outcome::Delivered || outcome == Outcome::Refused;
    if (curl && job.file && answered) {
      std::error_code ec;
      std::filesystem::remove(*job.file, ec);
      // Once, as the report is gone: the service will not take it.
      if (outcome == Outcome::Refused)
        HUB_WARN("VantrelHub::crash", "crash report refused by the service (HTTP {}), dropped: {}", status,
                 job.file->filename().string());
    }
    lock.lock();
    busy_ = false;
    busy_with_event_ = false;
    if (!curl || !worth_sending) {
      if (job.is_event() && !job.file) count_dropped_locked(DropReason::InternalSdkError);
      continue;
    }
    switch (outcome) {
      case Outcome::Delivered:
        failures_ = 0;
        backoff_until_ = {};
        if (!reported.empty()) {
          for (const auto& [reason, quantity] : reported)
            if ((discarded_[reason] -= std::min(discarded_[reason], quantity)) == 0) discarded_.erase(reason);
          // What the file held was among the counts just delivered.
          std::error_code ec;
          if (s_.discarded_file && !stopped_) std::filesystem::remove(*s_.discarded_file, ec);
        }
        break;
      case Outcome::Refused:
        if (job.is_event()) count_dropped_locked(DropReason::SendError);
        break;
      case Outcome::RateLimited:
        // A saved report waits for the limit; under none that names events
        // (a 429 for other categories) it waits for the next start instead of
        // being sent again at once.
        if (job.file && s_.clock->now() < limited_until_) queue_.push_front(std::move(job));
        else if (job.is_event() && !job.file) count_dropped_locked(DropReason::RateLimitBackoff);
        break;
      case Outcome::Failed:
        backoff_until_ = s_.clock->now() + backoff_after(++failures_);
        // A saved report is tried again after the pause, and stays on disk
        // meanwhile; an event of this run has a few tries.
        if (job.file || !job.is_event() || ++job.failures < event_tries) queue_.push_front(std::move(job));
        else count_dropped_locked(DropReason::NetworkError);
        break;
    }
  }
  idle_.notify_all();
  lock.unlock();
  if (curl) api->easy_cleanup(curl);
}

}  // namespace hub::crash
