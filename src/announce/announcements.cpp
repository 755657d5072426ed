/*
 * Runs one announcement pass: fetch the site's feed, check that the body looks like a feed, parse
 * it, then record every item's key and notify the new ones. The stored state is loaded, merged
 * with what this process remembered for the same state-file path, updated, saved and remembered
 * again, so recall has to follow load_state and remember has to follow save_state. An in-process
 * map guarded by its own mutex keeps recorded keys alive even when saving fails.
 */
#include "announce/announcements.h"

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "announce/dates.h"
#include "announce/notifications.h"
#include "base/text.h"
#include "config/build_config.h"

namespace hub::announce {
namespace {

using std::chrono::system_clock;

// What this process has recorded, per state file: a file that cannot be
// saved then does not make the same items new again on every pass.
struct Remembered {
  std::set<std::string> seen;
  bool baseline_done = false;
};

// Allocated once and never deleted, so the mutex stays usable during static destruction.
std::mutex& memory_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, Remembered>& memory() {
  static auto* m = new std::map<std::string, Remembered>;
  return *m;
}

// With no path the key is empty, so all such passes share one entry.
std::string memory_key() {
  auto path = announcements_path();
  return path ? path->string() : std::string();
}

// Only adds to the state: the seen sets are united and baseline_done is OR'd, so memory never
// removes a key or undoes the baseline.
void recall(const std::string& key, State& state) {
  std::lock_guard lock(memory_mutex());
  auto it = memory().find(key);
  if (it == memory().end()) return;
  state.seen.insert(it->second.seen.begin(), it->second.seen.end());
  state.baseline_done = state.baseline_done || it->second.baseline_done;
}

void remember(const std::string& key, const State& state) {
  std::lock_guard lock(memory_mutex());
  auto& m = memory()[key];
  m.seen.insert(state.seen.begin(), state.seen.end());
  m.baseline_done = m.baseline_done || state.baseline_done;
}

}  // namespace

std::string site_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

bool looks_like_feed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t len = utf8_decode_lossy(text, i, c);
    if (!is_unicode_space(c)) break;
    i += len;
  }
  const auto rest = text.substr(i);
  // "<?xml" must open the trimmed body, but "<rss" may appear anywhere.
  return rest.starts_with("<?xml") || rest.find("<rss") != std::string_view::npos;
}

std::string item_key(const Item& item) {
  if (item.guid) {
    std::string guid = trim_unicode(item.guid->text);
    if (!guid.empty()) return guid;
  }
  std::string link = trim_unicode(item.link);
  if (!link.empty()) return link;
  // The title is trimmed but the date is not: title " Hi " with no date gives "Hi|".
  return fmt::format("{}|{}", trim_unicode(item.title), item.pub_date.value_or(""));
}

bool published_on_day_of(const Item& item, system_clock::time_point now) {
  if (!item.pub_date) return false;
  const std::string p = trim_unicode(*item.pub_date);
  auto at = parse_rfc2822(p);
  if (!at) at = parse_rfc3339(p);
  if (!at) {
    const auto comma = p.find(", ");
    if (comma == std::string::npos) return false;
    // Drops everything up to the first ", " and tries RFC 2822 again, so "Monday, 9 Jun 2025
    // 10:00:00 +0000" is read as "9 Jun 2025 10:00:00 +0000" with no weekday check.
    at = parse_rfc2822(trim_unicode(std::string_view(p).substr(comma + 2)));
    if (!at) return false;
  }
  const auto published = local_date(*at);
  // local_date takes whole seconds, so now is floored first.
  const auto today = local_date(std::chrono::floor<std::chrono::seconds>(now));
  return published && today && *published == *today;
}

bool published_today(const Item& item) { return published_on_day_of(item, system_clock::now()); }

std::vector<Item> record_items(State& state, const std::vector<Item>& items) {
  std::vector<Item> fresh;
  for (const auto& item : items) {
    // A key already present, including one repeated within the same feed, is skipped. A key is
    // recorded whether or not the item counts as fresh, so a baseline item not dated today is
    // never notified later.
    if (!state.seen.insert(item_key(item)).second) continue;
    if (state.baseline_done || published_today(item)) fresh.push_back(item);
  }
  return fresh;
}

std::string site_url() {
#ifdef HUB_TEST_OVERRIDES
  if (const char* url = std::getenv("VANTREL_HUB_SITE_URL"); url && *url) return url;
#endif
  return config::site_url;
}

Task<void> check_announcements(HttpClientHandle client) {
  auto pass = check_announcements_at(std::move(client), site_url());
  co_await std::move(pass);
}

Task<void> check_announcements_at(HttpClientHandle client, std::string site) {
  const std::string address = site_address(site);
  // A body over the announcement limit fails like any other request.
  auto fetch = fetch_text(std::move(client), address + std::string(feed_path),
                          HttpOptions::limited(feed_timeout, announcement_body_limit));
  auto text = co_await std::move(fetch);
  // Failures return before load_state, so the state file is never read or written.
  if (!text.ok() || !looks_like_feed(*text)) co_return;
  auto rss = read_announcement_feed(*text);
  // An empty feed also leaves the baseline unfinished.
  if (!rss || rss->channel.item.empty()) co_return;

  const std::string key = memory_key();
  State state = load_state();
  recall(key, state);
  auto fresh = record_items(state, rss->channel.item);
  // Set only after record_items, so the first pass with items notifies only today's items.
  state.baseline_done = true;
  save_state(state);
  remember(key, state);

  for (size_t i = 0; i < fresh.size() && i < notified_one_by_one; ++i)
    spawn_notification_thread(fresh[i].title, fresh[i].description, fresh[i].link);
  // With 5 fresh items, 3 are shown one by one and one notification reads "2 more new
  // announcements" and links to the site address. With 4 it reads "1 more new announcement".
  if (fresh.size() > notified_one_by_one) {
    const size_t more = fresh.size() - notified_one_by_one;
    spawn_notification_thread("Vantrel", fmt::format("{} more new announcement{}", more, more == 1 ? "" : "s"),
                              address);
  }
}

}  // namespace hub::announce
