#pragma once
// The pieces of a crash-report event and the envelope that carries it to the
// service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/logging.h"

namespace hub::crash {

using json = nlohmann::json;

// "0x" and lower-case hex digits.
std::string hex(std::uint64_t v);
// A random version-4 UUID as 32 hex digits.
std::string new_event_id();
// 32 lower-case hex digits, as new_event_id() makes them.
bool is_event_id(std::string_view s);
double epoch_seconds(std::chrono::system_clock::time_point t);
std::string rfc3339_now();
// Text from outside the program (log messages, symbol names) may hold any
// bytes; the service wants UTF-8.
std::string clean(std::string_view s);
std::string demangle(const std::string& name);
const char* level_name(log::Level level);
// The "os" and "device" contexts of this machine.
json os_and_device_context();

// The service refuses an envelope item over 1 MB, and with it the report.
inline constexpr std::size_t max_item_size = 1000 * 1000;

// Makes `event` fit in `limit` bytes as JSON: the oldest breadcrumbs go
// first, then the longest texts are cut (ending in "..."). What was cut is
// noted under "_meta", as the service notes its own cuts (the original length).
void fit_event(json& event, std::size_t limit = max_item_size);

// Envelope header, item header and the event (fitted to the item limit), one
// line each. The header's sent_at is left to ready_to_send: a saved envelope
// may go out much later.
std::string envelope_of(json event);

// A saved envelope as it can go out: each event item whose payload is over
// the item limit fitted to it (fit_event), the rest as it stands; nothing
// when it does not read as an envelope of JSON items.
std::optional<std::string> fitted_envelope(std::string_view envelope);

// Why an event was dropped before the service took it.
enum class DropReason {
  QueueOverflow,     // the queue was full
  CacheOverflow,     // a saved report past the newest 20 or 30 days
  RateLimitBackoff,  // a rate limit held
  NetworkError,      // no answer after its tries, or still queued at the end
  SendError,         // the service refused it
  InternalSdkError,  // nothing could send it, or a saved report did not read
};
// The reason as the service's client reports name it ("queue_overflow", ...).
const char* wire_name(DropReason reason);

// Events dropped before they reached the service, by the reason's wire name
// (those of an earlier run are read back by name).
using Discarded = std::map<std::string, std::uint64_t>;

// `envelope` as it goes out now: sent_at set to the present, and a client
// report of the `discarded` events when there are any. An empty envelope
// gives one that carries only the client report.
std::string ready_to_send(std::string_view envelope, const Discarded& discarded);

}  // namespace hub::crash
