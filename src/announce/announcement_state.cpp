#include "announce/announcement_state.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace hub::announce {
namespace {

namespace fs = std::filesystem;

// A strict reader of the file's JSON, by the rules the file format sets: a
// repeated key is an error, keys keep no order, a skipped value is only
// checked for its form (a number is never converted, so "1e999" is skipped
// like any other), and nothing but white space may follow the top value.
class StateReader {
 public:
  explicit StateReader(std::string_view text) : s_(text) {}

  std::optional<State> read() {
    State state;
    space();
    bool ok = false;
    if (at('{')) ok = object(state);
    else if (at('[')) ok = by_position(state);
    if (!ok) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return state;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // JSON's white space: space, tab, line feed and carriage return only.
  void space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }

  bool object(State& state) {
    take('{');
    space();
    if (take('}')) return true;
    std::set<std::string> keys;
    while (true) {
      std::string key;
      if (!string(&key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!keys.insert(key).second) return false;
      const bool ok = key == "seen" ? seen(state) : key == "baseline_done" ? flag(state) : skip_value();
      if (!ok) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  // A top-level array: "seen", then "baseline_done", and nothing more.
  bool by_position(State& state) {
    take('[');
    space();
    if (take(']')) return true;
    for (int index = 0;; ++index) {
      if (index == 0 ? !seen(state) : index == 1 ? !flag(state) : true) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool seen(State& state) {
    if (!take('[')) return false;
    space();
    if (take(']')) return true;
    while (true) {
      std::string key;
      if (!string(&key)) return false;
      state.seen.insert(std::move(key));
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool flag(State& state) {
    if (word("true")) state.baseline_done = true;
    else if (word("false")) state.baseline_done = false;
    else return false;
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number() {
    take('-');
    if (!take('0') && !(i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9' && digits())) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<char32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return std::nullopt;
    }
    return v;
  }

  // The text arrives checked as UTF-8; a surrogate escape must come in a pair.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return false;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!word("\\u")) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (out) *out += u32_to_utf8(std::u32string(1, *cp));
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  bool scalar() {
    if (at('"')) return string(nullptr);
    if (at('-') || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return number();
    return word("true") || word("false") || word("null");
  }

  // A member's key and colon inside a skipped object.
  bool key_and_colon() {
    space();
    if (!string(nullptr)) return false;
    space();
    return take(':');
  }

  // Skips one value of any depth without recursion, checking its form.
  bool skip_value() {
    std::vector<char> open;  // the closing character of each container inside
    while (true) {
      space();
      if (at('{') || at('[')) {
        const char close = s_[i_++] == '{' ? '}' : ']';
        space();
        if (!take(close)) {
          open.push_back(close);
          if (close == '}' && !key_and_colon()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, or go on to the next element.
      while (true) {
        if (open.empty()) return true;
        space();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(',')) return false;
        if (open.back() == '}' && !key_and_colon()) return false;
        break;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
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
  if (!is_valid_utf8(text)) return {};
  return StateReader(text).read().value_or(State{});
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
  // Missing, not a file (a pipe would block the check, a device would never
  // end) or too large: the default state, silently.
  auto text = read_whole_file(*path, state_file_limit);
  if (!text) return {};
  return parse_state(*text);
}

void save_state(const State& state) {
  auto path = announcements_path();
  if (!path) return;
  (void)write_file_atomically(*path, state_json(state));
}

}  // namespace hub::announce
