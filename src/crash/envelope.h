#pragma once
// The pieces of a crash-report event and the envelope that carries it to the
// service.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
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

// Envelope header, item header and the event, one line each. The header's
// sent_at is left to ready_to_send: a saved envelope may go out much later.
std::string envelope_of(const json& event);
// `envelope` as it goes out now: sent_at set to the present, and with
// `overflowed` > 0 a client report of that many events dropped because the
// queue was full.
std::string ready_to_send(std::string_view envelope, std::uint64_t overflowed);

}  // namespace hub::crash
