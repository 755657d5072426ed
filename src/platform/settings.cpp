#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/paths.h"
#include "base/text.h"
#include "runtime/logging.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::settings";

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

enum class ReadOutcome { Read, Missing, Unreadable, TooLarge };

// Reads a regular file without waiting: a named pipe or a device in its
// place would block start-up or never end.
ReadOutcome read_small_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::Unreadable;
  }
  if (static_cast<std::size_t>(st.st_size) > settings_file_limit) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  // One byte past the limit tells a file that grew since fstat.
  out.assign(settings_file_limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > settings_file_limit) return ReadOutcome::TooLarge;
  out.resize(got);
  return ReadOutcome::Read;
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
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Settings settings;
  bool seen_background = false, seen_login = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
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
  std::string text;
  switch (read_small_file(path, text)) {
    case ReadOutcome::Missing:
    case ReadOutcome::Unreadable: return {};
    case ReadOutcome::TooLarge:
      HUB_WARN(log_target, "settings file {}: larger than {} bytes; using the defaults", path.string(),
               settings_file_limit);
      return {};
    case ReadOutcome::Read: break;
  }
  auto parsed = parse_settings(text);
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
