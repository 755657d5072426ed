/*
 * Reads the settings file into Settings. parse_settings checks the whole text and then reads it
 * line by line, read_settings_file turns any read or parse failure into the defaults, and
 * load_settings lets the background-mode environment variable override what the file gave.
 */
#include "platform/settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "runtime/logging.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::settings";

// Accepts the four spellings of each state in any case (ascii_lower); any other text, the empty
// one too, gives nothing.
std::optional<bool> switch_value(std::string_view text) {
  const std::string v = ascii_lower(text);
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  if (v == "off" || v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  auto dir = app_support_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.conf";
}

Result<Settings> parse_settings(std::string_view text) {
  // The error texts never quote the file: it may hold anything.
  if (text.find('\0') != std::string_view::npos) return make_error("holds NUL bytes: not a text file");
  if (!is_valid_utf8(text)) return make_error("not UTF-8 text");
  // A UTF-8 byte order mark at the start is skipped, after the whole text has passed the UTF-8
  // check.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Settings settings;
  bool seen_background = false, seen_login = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // Counted from 1 for every line, blank and comment lines too, so an error names the line as an
    // editor shows it.
    ++line_no;
    const std::size_t end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string at = "line " + std::to_string(line_no) + ": ";
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return make_error(at + "not \"name = value\"");
    const std::string_view name = trim_blanks(line.substr(0, eq));
    const auto value = switch_value(trim_blanks(line.substr(eq + 1)));
    // The checks run in this order, so "colour = on" reports an unknown setting, and a second
    // "background_mode = maybe" reports given twice before the bad value.
    bool* seen = name == "background_mode" ? &seen_background : name == "start_at_login" ? &seen_login : nullptr;
    if (!seen) return make_error(at + "unknown setting");
    if (*seen) return make_error(at + "setting given twice");
    if (!value) return make_error(at + "the value must be on or off");
    *seen = true;
    if (name == "background_mode") settings.background_mode = *value;
    else settings.start_at_login = *value;
  }
  return settings;
}

Settings read_settings_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path, settings_file_limit);
  if (!text) {
    // Missing or not a file: the defaults, with nothing to say.
    if (text.error_code() == EFBIG)
      HUB_WARN(log_target, "settings file {}: {}; using the defaults", path.string(), text.error());
    return {};
  }
  auto parsed = parse_settings(*text);
  if (!parsed) {
    HUB_WARN(log_target, "settings file {}: {}; using the defaults", path.string(), parsed.error());
    return {};
  }
  return parsed.value();
}

Settings load_settings() {
  Settings settings;
  if (auto path = settings_path()) settings = read_settings_file(*path);
  if (const char* v = std::getenv(background_mode_env_var); v && *v)
    settings.background_mode = switch_value(v).value_or(false);
  return settings;
}

}  // namespace hub
