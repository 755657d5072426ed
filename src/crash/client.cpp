#include "crash/client.h"

#include <thread>
#include <utility>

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
    if (stopped || queue.size() >= max_queued) return false;  // dropped rather than waiting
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
      if (stopped || queue.size() >= max_queued) return false;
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
  return idle.wait_for(lock, limit, [&] { return queue.empty() && !busy; });
}

void Client::stop() {
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  wake.notify_all();
}

bool Client::post(CURL* curl, const std::string& body) {
  curl_easy_reset(curl);
  std::string url = dsn.envelope_url();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, ("vantrel-hub/" + release).c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::discard);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return false;
  // A refusal (4xx) will not change on a second try; only server errors
  // are tried again.
  return status < 500;
}

void Client::run() {
  CURL* curl = curl_easy_init();
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopped || !queue.empty(); });
    if (stopped) break;
    Job job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    lock.unlock();
    if (job.event) {
      (*job.event)["debug_meta"] = {{"images", loaded_images()}};
      job.body = envelope_of(*job.event);
    }
    for (int attempt = 0; curl && attempt < send_tries; ++attempt) {
      if (post(curl, job.body)) break;
      if (attempt + 1 < send_tries) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (job.file) {
      std::error_code ec;
      std::filesystem::remove(*job.file, ec);
    }
    lock.lock();
    busy = false;
    if (queue.empty()) idle.notify_all();
  }
  lock.unlock();
  if (curl) curl_easy_cleanup(curl);
}

}  // namespace hub::crash
