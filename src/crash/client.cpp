#include "crash/client.h"

#include <array>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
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

json Client::breadcrumb_values() {
  json values = json::array();
  for (const auto& b : breadcrumbs) {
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

json Client::base_event(double timestamp, const char* level) {
  json event = {{"event_id", new_event_id()}, {"timestamp", timestamp},     {"platform", "native"}, {"level", level},
                {"release", release},         {"environment", environment}, {"contexts", contexts}};
  return event;
}

namespace {

// Under the client's lock: queues `job`, or counts an event that cannot be.
// A saved report that finds no room stays on disk for the next start.
bool push_job(Client& c, Job&& job) {
  if (c.stopped) return false;
  if (!job.file && c.clock->now() < c.limited_until) {
    c.count_dropped("ratelimit_backoff");
    return false;
  }
  if (c.queue.size() >= max_queued) {  // dropped rather than waiting
    if (!job.file) c.count_dropped("queue_overflow");
    return false;
  }
  c.queue.push_back(std::move(job));
  return true;
}

}  // namespace

bool Client::enqueue(Job job) {
  {
    std::lock_guard lock(mutex);
    if (!push_job(*this, std::move(job))) return false;
  }
  wake.notify_one();
  return true;
}

void Client::forward(const log::Event& e) {
  if (e.level == log::Level::Info) {
    Breadcrumb b{epoch_seconds(e.time), clean(e.target), clean(e.message), {}};
    for (const auto& f : e.fields) b.fields.push_back({clean(f.key), clean(f.value)});
    std::lock_guard lock(mutex);
    breadcrumbs.push_back(std::move(b));
    while (breadcrumbs.size() > max_breadcrumbs) breadcrumbs.pop_front();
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
    std::lock_guard lock(mutex);
    if (!breadcrumbs.empty()) event["breadcrumbs"] = {{"values", breadcrumb_values()}};
  }
  enqueue({std::move(event), {}, std::nullopt});
}

bool Client::try_enqueue(Job job) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!push_job(*this, std::move(job))) return false;
      lock.unlock();
      wake.notify_one();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Client::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  const auto deadline = clock->now() + limit;
  return idle.wait_for(lock, limit, [&] { return !busy && (queue.empty() || next_send_time() >= deadline); });
}

void Client::load_discarded() {
  if (!discarded_file) return;
  // Only a file this program wrote: never through a link.
  auto read = read_whole_file(*discarded_file, discarded_file_limit, Links::NoFollow);
  if (!read) return;
  json counts = json::parse(read.value(), nullptr, false);
  if (!counts.is_object()) return;
  std::lock_guard lock(mutex);
  for (const auto& [reason, quantity] : counts.items())
    if (quantity.is_number_unsigned() && reason.size() <= 64 && is_valid_utf8(reason))
      discarded[reason] += quantity.get<std::uint64_t>();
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
  std::lock_guard lock(mutex);
  if (discarded_file) write_discarded(*discarded_file, discarded);
}

void Client::close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex);
    // The counts go out even when no event follows them.
    if (!stopped && !discarded.empty() && clock->now() >= next_send_time()) queue.push_back(Job{});
  }
  wake.notify_one();
  (void)flush(limit);
  stop();
}

void Client::stop() {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    // Events of this run still queued, or on their way, end with the process.
    std::uint64_t abandoned = busy_with_event ? 1 : 0;
    for (const auto& job : queue)
      if (job.is_event() && !job.file) ++abandoned;
    if (abandoned > 0) count_dropped("network_error", abandoned);
    if (discarded_file) write_discarded(*discarded_file, discarded);
  }
  wake.notify_all();
}

namespace {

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

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<int> number_of(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
  if (s.size() < min_digits || s.size() > max_digits || !all_digits(s)) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<unsigned> month_of(std::string_view s) {
  static constexpr std::array<std::string_view, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < names.size(); ++i)
    if (s == names[i]) return i + 1;
  return std::nullopt;
}

bool is_day_name(std::string_view s) {
  return s.size() >= 3 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); });
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  std::vector<std::string_view> words;
  for (auto part : split(text, ' '))
    for (auto word : split(part, ','))
      if (!word.empty()) words.push_back(word);
  std::optional<int> day, year;
  std::optional<unsigned> month;
  std::string_view time_of_day;
  if (words.size() == 6 && words[5] == "GMT" && is_day_name(words[0])) {  // IMF-fixdate
    day = number_of(words[1], 2, 2);
    month = month_of(words[2]);
    year = number_of(words[3], 4, 4);
    time_of_day = words[4];
  } else if (words.size() == 4 && words[3] == "GMT" && is_day_name(words[0])) {  // RFC 850
    auto date = split(words[1], '-');
    if (date.size() != 3) return std::nullopt;
    day = number_of(date[0], 2, 2);
    month = month_of(date[1]);
    if (auto yy = number_of(date[2], 2, 2)) year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    time_of_day = words[2];
  } else if (words.size() == 5 && is_day_name(words[0])) {  // asctime
    month = month_of(words[1]);
    day = number_of(words[2], 1, 2);
    time_of_day = words[3];
    year = number_of(words[4], 4, 4);
  }
  if (!day || !month || !year) return std::nullopt;
  auto hms = split(time_of_day, ':');
  if (hms.size() != 3) return std::nullopt;
  auto h = number_of(hms[0], 2, 2), m = number_of(hms[1], 2, 2), sec = number_of(hms[2], 2, 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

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
  std::string url = dsn.envelope_url();
  curl_slist* headers = nullptr;
  headers = api.slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = api.slist_append(headers, auth_header.c_str());
  Reply reply;
  const long timeout_ms = static_cast<long>(request_timeout.count());
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_POST, 1L);
  api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(curl, CURLOPT_USERAGENT, ("vantrel-hub/" + release).c_str());
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 5000L));
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = api.easy_perform(curl);
  status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api.slist_free_all(headers);
  if (rc != CURLE_OK) return Outcome::Failed;
  // Any reply may name a limit, not only a 429.
  if (auto wait = event_rate_limit(status, reply.retry_after, reply.rate_limits, clock->wall_now())) {
    std::lock_guard lock(mutex);
    limited_until = std::max(limited_until, clock->now() + *wait);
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
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopped) break;
    const auto now = clock->now();
    if (now < limited_until) {
      // While limited nothing goes out: events of this run are dropped, saved
      // reports wait (and stay on disk).
      std::uint64_t dropped = 0;
      std::erase_if(queue, [&](const Job& j) {
        if (j.file) return false;
        if (j.is_event()) ++dropped;
        return true;
      });
      if (dropped > 0) count_dropped("ratelimit_backoff", dropped);
    }
    const auto send_at = next_send_time();
    if (queue.empty() || now < send_at) {
      idle.notify_all();
      // At least once a second, so the image table follows libraries loaded
      // in the meantime.
      auto until = now + std::chrono::seconds(1);
      if (!queue.empty()) until = std::min(until, send_at);
      clock->wait_until(lock, wake, until);
      lock.unlock();
      refresh_image_table();
      lock.lock();
      continue;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    busy_with_event = job.is_event() && !job.file;
    const Discarded reported = discarded;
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
    busy = false;
    busy_with_event = false;
    if (!curl || !worth_sending) {
      if (job.is_event() && !job.file) count_dropped("internal_sdk_error");
      continue;
    }
    switch (outcome) {
      case Outcome::Delivered:
        failures = 0;
        backoff_until = {};
        if (!reported.empty()) {
          for (const auto& [reason, quantity] : reported)
            if ((discarded[reason] -= std::min(discarded[reason], quantity)) == 0) discarded.erase(reason);
          // What the file held was among the counts just delivered.
          std::error_code ec;
          if (discarded_file && !stopped) std::filesystem::remove(*discarded_file, ec);
        }
        break;
      case Outcome::Refused:
        if (job.is_event()) count_dropped("send_error");
        break;
      case Outcome::RateLimited:
        // A saved report waits for the limit; under none that names events
        // (a 429 for other categories) it waits for the next start instead of
        // being sent again at once.
        if (job.file && clock->now() < limited_until) queue.push_front(std::move(job));
        else if (job.is_event() && !job.file) count_dropped("ratelimit_backoff");
        break;
      case Outcome::Failed:
        backoff_until = clock->now() + backoff_after(++failures);
        // A saved report is tried again after the pause, and stays on disk
        // meanwhile; an event of this run has a few tries.
        if (job.file || !job.is_event() || ++job.failures < event_tries) queue.push_front(std::move(job));
        else count_dropped("network_error");
        break;
    }
  }
  idle.notify_all();
  lock.unlock();
  if (curl) api->easy_cleanup(curl);
}

}  // namespace hub::crash
