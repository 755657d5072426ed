#include "announce/announcement_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace hub::announce {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the state from parse events, so that the rules the file format sets
// hold (a repeated key is an error, keys keep no order) whatever the JSON
// library would otherwise merge or accept.
class StateReader : public nlohmann::json_sax<Json> {
 public:
  State state;
  bool valid = true;

  bool null() override { return value(Kind::Other); }
  bool boolean(bool v) override { return value(Kind::Bool, v); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& v) override { return value(Kind::String, false, &v); }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override { return value(Kind::Object); }
  bool start_array(std::size_t) override { return value(Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (!keys_.insert(k).second) return fail();
    slot_ = k == "seen" ? Slot::Seen : k == "baseline_done" ? Slot::Baseline : Slot::Skip;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  enum class Kind { Bool, String, Object, Array, Other };
  enum class Slot { Seen, Baseline, Skip, Invalid };

  bool fail() {
    valid = false;
    return false;
  }

  bool value(Kind kind, bool flag = false, const std::string* text = nullptr) {
    const bool container = kind == Kind::Object || kind == Kind::Array;
    if (skip_depth_ > 0) {
      if (container) ++skip_depth_;
      return true;
    }
    if (!top_open_) {
      if (!container) return fail();
      top_open_ = true;
      top_is_array_ = kind == Kind::Array;
      return true;
    }
    if (in_seen_) {
      if (kind != Kind::String) return fail();
      state.seen.insert(*text);
      return true;
    }
    Slot slot = slot_;
    if (top_is_array_) slot = index_ == 0 ? Slot::Seen : index_ == 1 ? Slot::Baseline : Slot::Invalid;
    ++index_;
    switch (slot) {
      case Slot::Seen:
        if (kind != Kind::Array) return fail();
        in_seen_ = true;
        return true;
      case Slot::Baseline:
        if (kind != Kind::Bool) return fail();
        state.baseline_done = flag;
        return true;
      case Slot::Skip:
        if (container) skip_depth_ = 1;
        return true;
      case Slot::Invalid: return fail();
    }
    return fail();
  }

  bool close() {
    if (skip_depth_ > 0) --skip_depth_;
    else if (in_seen_) in_seen_ = false;
    return true;
  }

  bool top_open_ = false;
  bool top_is_array_ = false;
  bool in_seen_ = false;
  int skip_depth_ = 0;  // containers open inside a value that is skipped
  size_t index_ = 0;    // values read at the top level's depth
  Slot slot_ = Slot::Skip;
  std::set<std::string> keys_;
};

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace

Result<fs::path> announcements_path() {
  auto dir = app_support_dir();
  if (!dir) return make_error("no home directory");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error(ec.message());
  return *dir / "announcements.json";
}

State parse_state(std::string_view text) {
  // The file format allows only space, tab, line feed and carriage return
  // around values; the library would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return {};
  StateReader reader;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok || !reader.valid) return {};
  return std::move(reader.state);
}

std::string state_json(const State& state) {
  std::string out = "{\n  \"seen\": [";
  bool first = true;
  for (const auto& key : state.seen) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, key);
  }
  out += state.seen.empty() ? "]," : "\n  ],";
  out += "\n  \"baseline_done\": ";
  out += state.baseline_done ? "true" : "false";
  out += "\n}";
  return out;
}

State load_state() {
  auto path = announcements_path();
  if (!path) return {};
  auto text = read_whole_file(*path);
  if (!text) return {};
  return parse_state(*text);
}

void save_state(const State& state) {
  auto path = announcements_path();
  if (!path) return;
  (void)write_file_atomically(*path, state_json(state));
}

}  // namespace hub::announce
