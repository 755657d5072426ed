#include "crash/envelope.h"

#include <cxxabi.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace hub::crash {

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string new_event_id() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    auto seed = std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid();
    for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
  return buf;
}

bool is_event_id(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string clean(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s); }

std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string r(out);
  std::free(out);
  return r;
}

const char* level_name(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::Warn: return "warning";
    case log::Level::Info: return "info";
    default: return "debug";
  }
}

json os_and_device_context() {
  json contexts = json::object();
  utsname u{};
  if (uname(&u) == 0) {
    contexts["os"] = {{"type", "os"},
                      {"name", clean(u.sysname)},
                      {"version", clean(u.release)},
                      {"kernel_version", clean(u.version)}};
    contexts["device"] = {{"type", "device"}, {"arch", clean(u.machine)}};
  }
  return contexts;
}

std::string envelope_of(const json& event) {
  json header = {{"event_id", event.value("event_id", new_event_id())}};
  std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
  json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

std::string ready_to_send(std::string_view envelope, std::uint64_t overflowed) {
  auto end = envelope.find('\n');
  json header = json::parse(envelope.substr(0, end), nullptr, false);
  if (!header.is_object()) header = json::object();
  header["sent_at"] = rfc3339_now();
  std::string out = header.dump();
  if (end != std::string_view::npos) out += envelope.substr(end);
  if (overflowed > 0) {
    if (out.back() != '\n') out += '\n';
    json report = {
        {"timestamp", rfc3339_now()},
        {"discarded_events", {{{"reason", "queue_overflow"}, {"category", "error"}, {"quantity", overflowed}}}}};
    std::string payload = report.dump();
    out += json({{"type", "client_report"}, {"length", payload.size()}, {"content_type", "application/json"}}).dump() +
           "\n" + payload + "\n";
  }
  return out;
}

}  // namespace hub::crash
