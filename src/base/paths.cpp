/*
 * Finds the user's home folder and derives the program's support, log and cache folders under its
 * Library tree. Each of these returns nothing when no home can be found.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace hub {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf returns -1 when no limit is known, and a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user entry whose home directory is empty counts as no home.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_support_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "VantrelHub";
}

std::optional<std::filesystem::path> logs_dir() {
  auto dir = app_support_dir();
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

std::optional<std::filesystem::path> caches_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Caches" / "VantrelHub";
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Rejecting "/" and NUL as well as "." and ".." means the joined path stays one level inside its
  // parent folder.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> executable_file() {
  std::error_code ec;
  // Only this one link is read, not resolved further; an unreadable or empty result gives nothing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace hub
