#include "crash/client.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "crash/images.h"

namespace hub::crash {

namespace {
constexpr std::size_t max_breadcrumbs = 100;
constexpr std::size_t max_queued = 100;
constexpr int send_tries = 2;
}  // namespace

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

bool Client::enqueue(Job job) {
  {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    if (queue.size() >= max_queued) {  // dropped rather than waiting, and counted for the service
      ++overflowed;
      return false;
    }
    queue.push_back(std::move(job));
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
      if (stopped) return false;
      if (queue.size() >= max_queued) {
        ++overflowed;
        return false;
      }
      queue.push_back(std::move(job));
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
  return idle.wait_for(lock, limit,
                       [&] { return !busy && (queue.empty() || std::chrono::steady_clock::now() < limited_until); });
}

void Client::stop() {
  {
    std::lock_guard lock(mutex);
    stopped = true;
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

std::optional<std::chrono::seconds> whole_seconds(std::string_view s) {
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return std::chrono::seconds(v);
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

}  // namespace

std::optional<std::chrono::seconds> event_rate_limit(long status, const std::optional<std::string>& retry_after,
                                                     const std::optional<std::string>& rate_limits) {
  constexpr auto fallback = std::chrono::seconds(60);
  if (rate_limits) {
    std::optional<std::chrono::seconds> longest;
    for (auto quota : split(*rate_limits, ',')) {
      const std::string trimmed = trim_unicode(quota);
      auto fields = split(trimmed, ':');
      if (fields.size() < 2) continue;
      auto wait = whole_seconds(fields[0]);
      if (!wait) continue;
      bool covers_events = fields[1].empty();
      for (auto category : split(fields[1], ';')) covers_events |= category == "error" || category == "default";
      if (covers_events && (!longest || *wait > *longest)) longest = wait;
    }
    if (longest) return longest;
  }
  if (status != 429) return std::nullopt;
  if (retry_after)
    if (auto wait = whole_seconds(*retry_after)) return wait;
  return fallback;
}

Outcome Client::post(const CurlApi& api, CURL* curl, const std::string& body) {
  api.easy_reset(curl);
  std::string url = dsn.envelope_url();
  curl_slist* headers = nullptr;
  headers = api.slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = api.slist_append(headers, auth_header.c_str());
  Reply reply;
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_POST, 1L);
  api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(curl, CURLOPT_USERAGENT, ("vantrel-hub/" + release).c_str());
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  api.easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = api.easy_perform(curl);
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api.slist_free_all(headers);
  if (rc != CURLE_OK) return Outcome::Failed;
  // Any reply may name a limit, not only a 429.
  if (auto wait = event_rate_limit(status, reply.retry_after, reply.rate_limits)) {
    std::lock_guard lock(mutex);
    limited_until = std::max(limited_until, std::chrono::steady_clock::now() + *wait);
    if (status == 429) return Outcome::RateLimited;
  }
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
    const auto now = std::chrono::steady_clock::now();
    const bool limited = now < limited_until;
    // While limited nothing goes out: events of this run are dropped, saved
    // reports wait (and stay on disk).
    if (limited) std::erase_if(queue, [](const Job& j) { return !j.file; });
    if (queue.empty() || limited) {
      idle.notify_all();
      // At least once a second, so the image table follows libraries loaded
      // in the meantime.
      auto until = now + std::chrono::seconds(1);
      if (limited) until = std::min(until, limited_until);
      wake.wait_until(lock, until);
      lock.unlock();
      refresh_image_table();
      lock.lock();
      continue;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    const std::uint64_t reported = overflowed;
    lock.unlock();
    if (job.event) {
      (*job.event)["debug_meta"] = {{"images", loaded_images()}};
      job.body = envelope_of(*job.event);
      job.event.reset();
    }
    if (!std::exchange(loaded, true)) {
      if (const Result<const CurlApi*>& library = curl_library(); library.ok()) {
        api = library.value();
        curl = api->easy_init();
      }
    }
    Outcome outcome = Outcome::Failed;
    for (int attempt = 0; curl && attempt < send_tries; ++attempt) {
      outcome = post(*api, curl, ready_to_send(job.body, reported));
      if (outcome != Outcome::Failed) break;
      if (attempt + 1 < send_tries) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (job.file && (outcome == Outcome::Delivered || outcome == Outcome::Refused)) {
      std::error_code ec;
      std::filesystem::remove(*job.file, ec);
    }
    lock.lock();
    if (outcome == Outcome::Delivered) overflowed -= reported;
    if (outcome == Outcome::RateLimited && job.file) queue.push_front(std::move(job));
    busy = false;
  }
  idle.notify_all();
  lock.unlock();
  if (curl) api->easy_cleanup(curl);
}

}  // namespace hub::crash
