#pragma once
// The announcement check: one pass over the maker's announcement feed that
// records every item met and shows the new ones as desktop notifications.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "announce/announcement_feed.h"
#include "announce/announcement_state.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub::announce {

inline constexpr std::string_view feed_path = "/feed/notifications.xml";
inline constexpr std::chrono::seconds feed_timeout{15};
inline constexpr std::size_t notified_one_by_one = 3;

// One pass against the build's web site. Every failure ends it silently:
// no log line, no notification, the state file untouched.
Task<void> check_announcements(HttpClientHandle client);
// The same against another site (tests and the demo server).
Task<void> check_announcements_at(HttpClientHandle client, std::string site);

// The item's identity: its guid, else its link, else "title|pubDate".
std::string item_key(const Item& item);

// Whether the item's date falls on the current local calendar day.
bool published_today(const Item& item);
// The same against `now`.
bool published_on_day_of(const Item& item, std::chrono::system_clock::time_point now);

// True when the body, after its leading white space, begins with "<?xml"
// or holds "<rss" anywhere.
bool looks_like_feed(std::string_view text);

// Records every item's key in `state` and returns the new items in document
// order: during the baseline pass only those published today.
std::vector<Item> record_items(State& state, const std::vector<Item>& items);

// The build's web site; a test build (HUB_TEST_OVERRIDES) takes
// VANTREL_HUB_SITE_URL instead when it is set.
std::string site_url();

// "scheme://host[:port]" of a URL: the web site's address without a path.
std::string site_address(std::string_view url);

}  // namespace hub::announce
