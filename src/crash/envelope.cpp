#include "crash/envelope.h"

#include <cxxabi.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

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

namespace {

std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

using Path = std::vector<std::string>;

// The value at `path` (object keys and array positions as text).
json* value_at(json& root, const Path& path) {
  json* node = &root;
  for (const auto& token : path) {
    if (node->is_array()) node = &(*node)[std::stoul(token)];
    else node = &(*node)[token];
  }
  return node;
}

// The note under "_meta" for the value at `path`; "_meta" mirrors the event,
// array positions as keys.
json& meta_at(json& event, const Path& path) {
  json* node = &event["_meta"];
  for (const auto& token : path) node = &(*node)[token];
  return (*node)[""];
}

struct Text {
  Path path;
  std::size_t bytes;
};

// Every text that may be cut: none of the images' paths and ids, which the
// service matches against debug files, nor the event's id or notes.
void collect_texts(const json& j, Path& path, std::vector<Text>& out) {
  if (j.is_string()) {
    out.push_back({path, j.get_ref<const std::string&>().size()});
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (path.empty() && (key == "debug_meta" || key == "_meta" || key == "event_id")) continue;
      path.push_back(key);
      collect_texts(value, path, out);
      path.pop_back();
    }
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      path.push_back(std::to_string(i));
      collect_texts(j[i], path, out);
      path.pop_back();
    }
  }
}

// The first `bytes` of UTF-8 text `s`, not ending inside a character.
std::size_t utf8_cut(const std::string& s, std::size_t bytes) {
  while (bytes > 0 && bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

constexpr std::string_view cut_mark = "...";
// Texts are never cut shorter than this; past it, whole parts go.
constexpr std::size_t shortest_cut = 64;

// The size of `s` written as a JSON string, quotes included.
std::size_t json_text_size(std::string_view s) {
  std::size_t size = 2;
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\' || ch == '\b' || ch == '\f' || ch == '\n' || ch == '\r' || ch == '\t') size += 2;
    else if (ch < 0x20) size += 6;
    else size += 1;
  }
  return size;
}

// Cuts every text of `texts` longer than `cap` bytes to `cap`, its end
// replaced by the mark, noting its original length.
void cut_texts(json& event, const std::vector<Text>& texts, std::size_t cap) {
  for (const auto& t : texts) {
    if (t.bytes <= cap) continue;
    auto& text = value_at(event, t.path)->get_ref<std::string&>();
    text.resize(utf8_cut(text, cap - cut_mark.size()));
    text += cut_mark;
    json remark = json::array({"!limit", "s", text.size() - cut_mark.size(), text.size()});
    meta_at(event, t.path) = {{"len", t.bytes}, {"rem", json::array({std::move(remark)})}};
  }
}

}  // namespace

void fit_event(json& event, std::size_t limit) {
  std::size_t size = dumped(event).size();
  if (size <= limit || !event.is_object()) return;

  // The oldest breadcrumbs first: the newest tell most about what follows.
  if (auto crumbs = event.find("breadcrumbs"); crumbs != event.end() && crumbs->is_object()) {
    if (auto values = crumbs->find("values"); values != crumbs->end() && values->is_array() && !values->empty()) {
      const std::size_t kept_before = values->size();
      std::size_t drop = 0;
      for (std::size_t excess = size - limit, freed = 0; drop < values->size() && freed < excess; ++drop)
        freed += dumped((*values)[drop]).size() + 1;  // with its comma
      values->erase(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(drop));
      meta_at(event, {"breadcrumbs", "values"}) = {{"len", kept_before}};
      size = dumped(event).size();
      if (size <= limit) return;
    }
  }

  // Then the longest texts, all cut to one length: the longest that fits by
  // the sizes JSON gives them, checked against the real size.
  std::vector<Text> texts;
  Path path;
  collect_texts(event, path, texts);
  std::erase_if(texts, [](const Text& t) { return t.bytes <= shortest_cut; });
  if (!texts.empty()) {
    std::size_t longest = 0;
    std::vector<std::size_t> written;  // each text's size in JSON
    std::vector<std::size_t> noted;    // what its note would add, at most
    for (const auto& t : texts) {
      longest = std::max(longest, t.bytes);
      written.push_back(json_text_size(value_at(event, t.path)->get_ref<const std::string&>()));
      // {"<last key>":{"":{"len":N,"rem":[["!limit","s",N,N]]}}, with its comma;
      // the keys above it are mostly shared with other notes.
      noted.push_back(json_text_size(t.path.back()) + 40 + 3 * std::to_string(t.bytes).size());
    }
    const auto size_with_cap = [&](std::size_t cap) {
      std::size_t total = size;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].bytes <= cap) continue;
        const auto& text = value_at(event, texts[i].path)->get_ref<const std::string&>();
        const std::size_t kept =
            json_text_size(std::string_view(text).substr(0, utf8_cut(text, cap - cut_mark.size())));
        total = total - written[i] + kept + cut_mark.size() + noted[i];
      }
      return total;
    };
    std::size_t lo = shortest_cut, hi = longest;  // the answer lies in [lo, hi]
    if (size_with_cap(lo) > limit) hi = lo;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (size_with_cap(mid) <= limit) lo = mid;
      else hi = mid - 1;
    }
    for (std::size_t cap = lo;;) {
      json cut = event;
      cut_texts(cut, texts, cap);
      size = dumped(cut).size();
      if (size <= limit || cap == shortest_cut) {
        event = std::move(cut);
        break;
      }
      // Short of the estimate: each cut text gives up its share of the rest.
      const auto cut_count = static_cast<std::size_t>(
          std::count_if(texts.begin(), texts.end(), [&](const Text& t) { return t.bytes > cap; }));
      cap = std::max(shortest_cut, cap - std::min(cap, (size - limit) / cut_count + 1));
    }
    if (size <= limit) return;
  }

  // Only a freak event gets here (thousands of fields or images): whole parts
  // go, the least telling first.
  for (const char* part : {"extra", "breadcrumbs", "contexts", "debug_meta"}) {
    if (!event.contains(part)) continue;
    event.erase(part);
    meta_at(event, {part}) = {{"rem", json::array({json::array({"!limit", "x"})})}};
    if (dumped(event).size() <= limit) return;
  }
}

std::string envelope_of(json event) {
  fit_event(event);
  json header = {{"event_id", event.value("event_id", new_event_id())}};
  std::string payload = dumped(event);
  json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

const char* wire_name(DropReason reason) {
  switch (reason) {
    case DropReason::QueueOverflow: return "queue_overflow";
    case DropReason::CacheOverflow: return "cache_overflow";
    case DropReason::RateLimitBackoff: return "ratelimit_backoff";
    case DropReason::NetworkError: return "network_error";
    case DropReason::SendError: return "send_error";
    case DropReason::InternalSdkError: return "internal_sdk_error";
  }
  return "internal_sdk_error";
}

namespace {

// Whether JSON `text` nests no deeper than `limit`, read without recursion:
// fitting walks an event recursively, and an event of ours nests a few levels.
bool nests_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > limit) return false;
    } else if ((ch == '}' || ch == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

constexpr std::size_t deepest_event = 64;

std::optional<std::string> fit_envelope_items(std::string_view envelope) {
  std::size_t at = envelope.find('\n');
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(envelope.substr(0, at + 1));
  bool refitted = false;
  ++at;
  while (at < envelope.size()) {
    const std::size_t line_end = envelope.find('\n', at);
    if (line_end == std::string_view::npos) return std::nullopt;
    json item = json::parse(envelope.substr(at, line_end - at), nullptr, false);
    if (!item.is_object() || !item.contains("length") || !item["length"].is_number_unsigned()) return std::nullopt;
    const auto length = item["length"].get<std::size_t>();
    if (length > envelope.size() - line_end - 1) return std::nullopt;
    std::string_view payload = envelope.substr(line_end + 1, length);
    std::string fitted;
    if (length > max_item_size && item.value("type", "") == "event") {
      if (!nests_within(payload, deepest_event)) return std::nullopt;
      json event = json::parse(payload, nullptr, false);
      if (!event.is_object()) return std::nullopt;
      fit_event(event);
      fitted = dumped(event);
      item["length"] = fitted.size();
      payload = fitted;
      refitted = true;
    }
    out += item.dump() + "\n";
    out += payload;
    out += '\n';
    at = line_end + 1 + length;
    if (at < envelope.size() && envelope[at] == '\n') ++at;
  }
  if (!refitted) return std::string(envelope);
  return out;
}

}  // namespace

// A saved file is outside input: a field of the wrong type (a "type" that is
// no string, an "_meta" that is no object) or text that is not UTF-8 makes it
// unreadable, not an exception that would end every start.
std::optional<std::string> fitted_envelope(std::string_view envelope) {
  try {
    return fit_envelope_items(envelope);
  } catch (const json::exception&) { return std::nullopt; }
}

std::string ready_to_send(std::string_view envelope, const Discarded& discarded) {
  auto end = envelope.find('\n');
  json header = json::parse(envelope.substr(0, end), nullptr, false);
  if (!header.is_object()) header = json::object();
  header["sent_at"] = rfc3339_now();
  std::string out = header.dump();
  if (end != std::string_view::npos) out += envelope.substr(end);
  json counts = json::array();
  for (const auto& [reason, quantity] : discarded)
    if (quantity > 0) counts.push_back({{"reason", reason}, {"category", "error"}, {"quantity", quantity}});
  if (!counts.empty()) {
    if (out.back() != '\n') out += '\n';
    json report = {{"timestamp", rfc3339_now()}, {"discarded_events", std::move(counts)}};
    std::string payload = report.dump();
    out += json({{"type", "client_report"}, {"length", payload.size()}, {"content_type", "application/json"}}).dump() +
           "\n" + payload + "\n";
  }
  return out;
}

}  // namespace hub::crash
