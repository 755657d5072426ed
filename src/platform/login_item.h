#pragma once
// Start at login: the per-user launch agent that launchd reads on macOS and,
// as its stand-in on this desktop, an XDG autostart entry. Both run the
// program with "--background"; both are written or removed together.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

inline constexpr std::string_view launch_agent_label = "live.vantrel.hub";

struct LoginItemFiles {
  std::filesystem::path launch_agent;  // ~/Library/LaunchAgents/live.vantrel.hub.plist
  std::filesystem::path autostart;     // $XDG_CONFIG_HOME (else ~/.config)/autostart/live.vantrel.hub.desktop
};

// Where the two files go; nothing without a home folder.
std::optional<LoginItemFiles> login_item_files();

// The launch agent's exact bytes for a (UTF-8) executable path. Fails for a
// path with characters that XML cannot carry.
Result<std::string> launch_agent_plist(std::string_view executable);

// The autostart entry's exact bytes: its Exec line quotes and escapes the path
// as desktop entries require.
Result<std::string> autostart_entry(std::string_view executable);

// Writes both files for the running executable (unchanged content is not
// rewritten) or removes them, and logs the outcome. Blocks on the file system.
void apply_start_at_login(bool enable);
// The same for a given executable path (tests).
void apply_start_at_login_for(bool enable, std::string_view executable);

// The body of one login-item thread: applies `enable` unless a later request
// has been started since (that one then decides the files).
void start_at_login_thread(bool enable, std::uint64_t request);

// Starts start_at_login_thread on a detached thread and returns at once.
void spawn_start_at_login(bool enable);

// Login-item threads started and not finished yet (tests wait for zero).
int start_at_login_threads_running();

}  // namespace hub
